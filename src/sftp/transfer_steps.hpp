#pragma once
// The remote steps of transfers over SFTP: walking a remote source, the size
// of a file, making a folder, copying one file either way in 256 KiB steps
// (progress and cancellation between steps; the SFTP requests themselves are
// pipelined), and removing a file. Each runs through the runner on a
// connection id and throws CommandError with the text for the user.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfert/plan.hpp"

namespace tarnel {
class App;
class Sftps;
}  // namespace tarnel

namespace tarnel::sftp {

class SftpClient;

inline constexpr std::size_t kCopyChunk = 262144;

// Every item of a remote source, sorted by source path (byte order); a
// folder source starts with its own item. Links, ".DS_Store" and names that
// cannot be joined safely are left out.
std::vector<TransferItem> sftp_walk(App& app, Sftps& s, std::uint32_t conn, const std::string& path, bool is_dir);
std::uint64_t sftp_stat(App& app, Sftps& s, std::uint32_t conn, const std::string& path);
void sftp_ensure_dir(App& app, Sftps& s, std::uint32_t conn, const std::string& path);
// `each_attempt` runs before the first attempt and before the one retry
// after a reconnection (a transfer sets its byte counter back there).
void sftp_upload(App& app, Sftps& s, std::uint32_t conn, const std::filesystem::path& local,
                 const std::string& remote, TransferControl& control,
                 const std::function<void()>& each_attempt = {});
// `listed_size`, the size a listing gave for the file, spares asking for it:
// the reads then cover that much and find the end of a small file in one
// round trip (a file that changed since is still copied whole).
void sftp_download(App& app, Sftps& s, std::uint32_t conn, const std::string& remote,
                   const std::filesystem::path& local, TransferControl& control,
                   const std::function<void()>& each_attempt = {},
                   std::optional<std::uint64_t> listed_size = std::nullopt);
void sftp_remove_file(App& app, Sftps& s, std::uint32_t conn, const std::string& path);

// Opens another SFTP session to the same server, on an SSH connection of its
// own, or throws.
using ExtraSession = std::function<std::shared_ptr<SftpClient>()>;

// The same copies on a session, without the runner. A long download given
// `extra` reads its second half on that other connection (one SSH connection
// is bound by one core on each side); when the other connection cannot be
// opened, shows another server key or fails midway, `c` reads the rest.
void upload_file(SftpClient& c, const std::filesystem::path& local, const std::string& remote, TransferControl& control);
void download_file(SftpClient& c, const std::string& remote, const std::filesystem::path& local,
                   TransferControl& control, const ExtraSession& extra = {},
                   std::optional<std::uint64_t> listed_size = std::nullopt);

// The local destination of a remote item below `target`: the item's path
// relative to the folder holding the source root, each component checked
// (no empty, ".", ".." or NUL); nothing when it would leave `target`.
std::optional<std::filesystem::path> local_destination(const std::filesystem::path& target,
                                                       const std::string& source_root,
                                                       const std::string& item_path);

}  // namespace tarnel::sftp
