#pragma once
// File operations over an FTP session: the bodies of the page's file
// commands and of the assistant's tools. Each takes the session's lock for
// its whole run and throws CommandError with the text the caller shows.
//
// The size and modification-time queries run once (connect when needed, no
// probe, no retry) and never turn a server's answer into an error: only a
// failed connection is one. Reads stop at their limit plus one byte, so a
// file of unknown size is never held whole beyond it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/records.hpp"
#include "ftp/ftps.hpp"

namespace tarnel::ftp {

inline constexpr const char* kNameTakenText = "Un élément porte déjà ce nom.";
inline constexpr const char* kNotFoundText = "Élément introuvable";
inline constexpr const char* kNoSizeTailText =
    "Ce serveur FTP ne donne pas la taille des fichiers : seul le début peut s'afficher.";
inline constexpr const char* kConflictText = "CONFLIT";

// "/www/index.php" gives ("/www", "index.php"), "/a" ("/", "a"), "a.txt"
// (".", "a.txt"), "/www/" ("/www", "").
std::pair<std::string, std::string> ftp_split_path(const std::string& path);

// The size in a 213 reply ("213 1234"), or none.
std::optional<std::uint64_t> size_of_reply(const Reply& r);
// Milliseconds since 1970 (UTC) of the first fourteen-digit word of a 213
// reply (fractions of a second after it are allowed and dropped); 0 for any
// other reply, an invalid date or one before 1970.
std::uint64_t mtime_of_reply(const Reply& r);

// RETR of the whole file on a bare connection, stopping after `limit` bytes
// (`cut` tells whether it did). The closing reply is read in every case.
std::string ftp_retr_limited(Connection& c, const std::string& path, std::uint64_t limit, bool& cut);

// The queries on a session whose lock the caller holds.
std::optional<std::uint64_t> ftp_size(FtpSession& s, const std::string& path);
std::uint64_t ftp_mtime(FtpSession& s, const std::string& path);
// At most `limit` bytes from `offset`. A read that reaches the limit ends
// with NOOP; a connection that does not answer it is dropped.
std::string ftp_read_range(FtpSession& s, const std::string& path, std::uint64_t offset, std::uint64_t limit);

fs::FileContent ftp_read(FtpSession& s, const std::string& path);
fs::FilePart ftp_read_part(FtpSession& s, const std::string& path, bool fin);
std::string ftp_read_bytes(FtpSession& s, const std::string& path);
// Writes the bytes unless the file changed since `expected` (milliseconds)
// was read: "CONFLIT". The file is replaced as an upload replaces one
// (ftp_upload_bytes): a failure leaves it as it was, or says where the old
// content went or that the file holds part of the new one. Answers the new
// modification time (0 when the server gives none); `note`, when given, gets
// what a save that succeeded leaves to tell (an old file set aside that the
// server would not remove, and where it stays), else the empty text.
std::uint64_t ftp_write(FtpSession& s, const std::string& path, const std::string& bytes,
                        std::optional<std::uint64_t> expected, std::string* note = nullptr);
void ftp_create_file(FtpSession& s, const std::string& path);
void ftp_create_dir(FtpSession& s, const std::string& path);
void ftp_rename(FtpSession& s, const std::string& from, const std::string& to);
// A file or link, or a folder with everything in it (depth first).
void ftp_delete(FtpSession& s, const std::string& path);
// The whole file for a page preview: refused over fs::kPreviewLimit, before
// the transfer when SIZE tells, else once the limit is passed.
std::string ftp_fetch_bytes(FtpSession& s, const std::string& path);
// The whole file handed to `write` in pieces of at most 256 KiB as they
// arrive, so that it is never held whole. `begin` runs once the server has
// accepted the transfer, before the first piece, and again when the
// transfer starts over after a reconnection. Held to the size SIZE
// announced: short fails, and past it the read stops a little beyond and
// fails.
void ftp_fetch_into(FtpSession& s, const std::string& path, const std::function<void()>& begin,
                    const std::function<void(std::string_view)>& write);
// `start` when not empty, else the server's current folder (PWD).
std::string ftp_root(FtpSession& s, const std::string& start);
// Takes the connection out of the session and ends it with QUIT; errors
// are ignored.
void ftp_close(FtpSession& s);

}  // namespace tarnel::ftp
