#include "ftp/leftover_sweep.hpp"

#include <chrono>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "fs/staged_file.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/listing.hpp"

namespace tarnel::ftp {

namespace {

// When an entry was last changed: the MLSD fact, else MDTM (a LIST's times
// are in the server's zone and to the minute); none when the server tells
// nothing.
std::optional<SysTime> changed_at(Connection& c, const std::string& path, const FtpListEntry& e) {
  if (e.exact_time) return e.modified;
  try {
    if (auto ms = mtime_of_reply(c.command("MDTM " + path))) return SysTime(std::chrono::milliseconds(ms));
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

bool removed(Connection& c, const std::string& line) {
  try {
    const Reply r = c.command(line);
    return r.code == 250 || r.code == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool left_long_ago(Connection& c, const std::string& path, const FtpListEntry& e,
                   std::chrono::system_clock::time_point now) {
  auto when = changed_at(c, path, e);
  return when && now - *when > fs::kServerLeftoverAge;
}

// A private folder left behind: the temporary files in it, then the folder
// (which stays when it holds anything else).
void remove_private_folder(Connection& c, const std::string& dir) {
  std::vector<FtpListEntry> inside;
  try {
    inside = ftp_list_entries(c, dir);
  } catch (const std::exception&) {
    return;
  }
  for (const auto& e : inside) {
    if (e.kind == FtpEntryKind::File && fs::is_staged_name(e.name)) (void)removed(c, "DELE " + join_remote(dir, e.name));
  }
  (void)removed(c, "RMD " + dir);
}

}  // namespace

void sweep_leftovers(Connection& c, const std::string& folder, const std::vector<FtpListEntry>& entries,
                     const std::function<void(const std::string&)>& on_removed) {
  const auto now = std::chrono::system_clock::now();
  for (const auto& e : entries) {
    const bool temp = e.kind == FtpEntryKind::File && fs::is_staged_name(e.name);
    const bool dir = e.kind == FtpEntryKind::Folder && fs::is_private_folder_name(e.name);
    if (!temp && !dir) continue;
    const std::string path = join_remote(folder, e.name);
    if (!left_long_ago(c, path, e, now)) continue;
    if (dir) {
      remove_private_folder(c, path);
      continue;
    }
    if (removed(c, "DELE " + path) && on_removed) on_removed(e.name);
  }
}

void list_and_clean(Connection& c, const std::string& folder, FtpUploads::Folder& into) {
  std::vector<FtpListEntry> entries;
  try {
    entries = ftp_list_entries(c, folder);
  } catch (const std::exception&) {
    return;
  }
  into.listed = true;
  for (const auto& e : entries) into.kinds[e.name] = e.kind;
  sweep_leftovers(c, folder, entries, [&](const std::string& name) { into.kinds.erase(name); });
}

}  // namespace tarnel::ftp
