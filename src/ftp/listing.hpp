#pragma once
// Folder listings of an FTP server: MLSD, else LIST (long form of ls, or the
// form of Windows servers), read into entries; the probe that tells whether a
// link leads to a folder; and the listing of the page's remote tree.
//
// The readers refuse names a local copy could not hold as one component
// (containing "/" or NUL, or "." and ".."), and MLSD entries of the listed
// folder itself or its parent ("cdir", "pdir"), whatever their name.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/records.hpp"
#include "ftp/ftp_client.hpp"

namespace tarnel {

struct FtpSession;

namespace ftp {

using SysSeconds = std::chrono::sys_seconds;
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class FtpEntryKind { Folder, File, Link };

struct FtpListEntry {
  std::string name;
  FtpEntryKind kind = FtpEntryKind::File;
  std::string target;  // of a Link; empty when the line names none
  std::uint64_t size = 0;
  SysTime modified{};  // the epoch when the line gives none
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  // read, write, execute of owner, group and others
  std::array<bool, 9> permissions{};
};

// The three line readers; none when the line is rejected. Lines are text
// (bytes that are not UTF-8 already replaced).
std::optional<FtpListEntry> read_mlsd_line(std::string_view line);
// `now` places the dates that carry a time and no year.
std::optional<FtpListEntry> read_long_line(std::string_view line, SysSeconds now);
std::optional<FtpListEntry> read_dos_line(std::string_view line);

// MLSD of the folder, else LIST; the entries in the server's order.
std::vector<FtpListEntry> ftp_list_entries(Connection& c, const std::string& folder);

// Whether `path` is a folder the connection can enter (PWD, CWD path, CWD
// back); the working folder is left as it was.
bool ftp_is_dir(Connection& c, const std::string& path);

// The folder joined with a name: "/" added unless the folder ends with one.
std::string join_remote(const std::string& folder, const std::string& name);

// The listing of the page's tree: takes the session's lock for all of it,
// drops ".", ".." and ".DS_Store", probes links, and sorts in the listing
// order. Throws CommandError with the client's text.
std::vector<fs::DirEntry> ftp_list(FtpSession& session, const std::string& folder);

}  // namespace ftp
}  // namespace tarnel
