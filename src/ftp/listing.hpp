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
#include <functional>
#include <optional>
#include <set>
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
  std::string unique;  // the MLSD "unique" fact; empty without one
  std::uint64_t size = 0;
  SysTime modified{};  // the epoch when the line gives none
  bool exact_time = false;  // `modified` is an MLSD fact (UTC, to the second)
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  // read, write, execute of owner, group and others
  std::array<bool, 9> permissions{};
  // What a long-form LIST line tells besides (empty or 0 when it does not):
  // the owner and group as the server writes them, the number of names of
  // the file, and its mode with the set-id and sticky bits (07777).
  std::string owner, group;
  std::uint32_t links = 0;
  std::optional<std::uint32_t> mode;
};

// The three line readers; none when the line is rejected. Lines are text
// (bytes that are not UTF-8 already replaced).
std::optional<FtpListEntry> read_mlsd_line(std::string_view line);
// `now` places the dates that carry a time and no year.
std::optional<FtpListEntry> read_long_line(std::string_view line, SysSeconds now);
std::optional<FtpListEntry> read_dos_line(std::string_view line);

// MLSD of the folder, else LIST (with "-a" while the connection takes it);
// the entries in the server's order.
std::vector<FtpListEntry> ftp_list_entries(Connection& c, const std::string& folder);

// LIST of one path (with "-a" while the connection takes it): the entry of
// that last name (a link as a link, as LIST shows it), or none when the
// server lists none such. Throws ClientError (a refusal when the path is
// missing).
std::optional<FtpListEntry> ftp_list_one(Connection& c, const std::string& path);

// The line of facts of a 250 reply to MLST ("fact=value;...; name", without
// the space it starts with); empty without one.
std::string_view mlst_facts_of(const Reply& r);

// The rules every walk of a remote tree keeps (deletes, transfer plans, the
// mirror):
// - A link is never entered: an entry the listing marks as one, and a
//   folder whose identity (the "unique" fact) is that of the root, of a
//   folder above it or of a folder the walk has already entered. Servers
//   that follow links in MLSD show a link to a folder as a folder with its
//   target's identity; without the fact, only the listing's marks tell.
// - Folders more than sftp::limits().max_depth levels below the root are
//   refused ("Arborescence trop profonde…"), as in the SFTP walks.
// - A stop request is read before each listing.
// Two folders of one listing with the same identity are told apart by LIST
// (a link shows as "l"); without it, the first one met is entered.
class TreeWalk {
 public:
  // `stopped`, when given, is asked before each listing; once it answers
  // true the walk throws CommandError(stop_text).
  explicit TreeWalk(std::function<bool()> stopped = {}, std::string stop_text = {});
  // Learns the identities of `root` and of every folder above it (MLST;
  // a server without it gives none).
  void start(Connection& c, const std::string& root);
  // ftp_list_entries of a folder of the walk, after check_stop(). When two
  // folders of the listing share an identity, LIST tells which is the
  // link, and it is given as one.
  std::vector<FtpListEntry> list(Connection& c, const std::string& folder);
  void check_stop() const;
  bool is_link(const FtpListEntry& e) const;
  // A folder entry that is not a link, found in a folder `depth` levels
  // below the root: throws when it lies past the depth limit, else
  // remembers its identity.
  void enter(const FtpListEntry& e, std::size_t depth);
  // The root's own entry, when the walk has one: its identity is met.
  void remember(const FtpListEntry& e);

 private:
  std::function<bool()> stopped_;
  std::string stop_text_;
  std::set<std::string> seen_;
};

// Whether `path` is a folder the connection can enter (PWD, CWD path, CWD
// back); the working folder is left as it was.
bool ftp_is_dir(Connection& c, const std::string& path);

// The folder joined with a name: "/" added unless the folder ends with one.
std::string join_remote(const std::string& folder, const std::string& name);

// The listing of the page's tree: takes the session's lock for all of it,
// drops ".", "..", ".DS_Store" and the program's own temporary files
// and private folders (fs::is_staged_name, fs::is_private_folder_name),
// removes those that copies killed long ago left (leftover_sweep.hpp),
// probes links, and sorts in the listing order.
// Throws CommandError with the client's text.
std::vector<fs::DirEntry> ftp_list(FtpSession& session, const std::string& folder);

}  // namespace ftp
}  // namespace tarnel
