#pragma once
// The FTP side of transfers: a control connection of the transfer's own,
// made from a copy of the session's settings, the walk of a remote source,
// folder creation, and the copy of one file either way with the transfer's
// byte counter and cancel flag (checked before every read: of at most 8192
// bytes from a local file, of what the data connection holds, up to
// kTransferBuffer bytes, from a server). All of it blocks; failures throw
// CommandError with the user's text.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ftp/ftp_client.hpp"
#include "transfert/plan.hpp"

namespace tarnel {

class Ftps;

namespace ftp {

inline constexpr std::size_t kTransferBuffer = 262144;
inline constexpr std::size_t kTransferRead = 8192;
inline constexpr std::size_t kTransferSend = 65536;

// A new logged-in connection with the settings of session `conn` ("Connexion
// fermée" for an id that is not open); the session's own connection is left
// alone.
std::unique_ptr<Connection> ftp_open_transfer_connection(Ftps& ftps, std::uint32_t conn);

// A file: one item with the size from SIZE (0 when the server gives none).
// A folder: the folder, then everything under it but links, ".DS_Store",
// "." and "..", sorted by path bytes, walked with the rules of TreeWalk; the
// cancel flag is read before each listing ("Transfert annulé").
std::vector<TransferItem> ftp_walk_remote(Connection& c, const std::string& path, bool is_dir,
                                          const TransferControl& control);

// MKD; every failure is ignored (the folder may exist already).
void ftp_mkdir_transfer(Connection& c, const std::string& path);

// STOR of a local file into a hidden temporary name in the destination's
// folder, then RNFR and RNTO over the destination (with DELE of the old file
// first only when the server refuses to rename over it). A cancelled or
// failed copy closes the data connection at once, reads the server's reply to
// the STOR, so that the next command gets its own reply, and removes the
// temporary file. A server that refuses the temporary name (5xx) gets the
// file written in place.
void ftp_upload_file(Connection& c, const std::string& local, const std::string& remote, TransferControl& control);
// RETR into a temporary file beside `local`, renamed over it once whole; a
// failure or a cancel removes only that file. With an announced size, a copy
// that ends short fails (unless SIZE asked again gives what came), and one
// that runs past it stops a little beyond and fails.
void ftp_download_file(Connection& c, const std::string& remote, const std::string& local, TransferControl& control,
                       std::optional<std::uint64_t> announced_size = std::nullopt);

// "Transfert annulé" once the cancel flag is set, whatever `e` was; else its text.
std::string transfer_error_text(const std::exception& e, const TransferControl& control);

}  // namespace ftp
}  // namespace tarnel
