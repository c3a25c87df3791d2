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

using std::chrono::system_clock;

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

// The time in the "modify" fact of an MLST reply; none without one.
std::optional<SysTime> modify_of_mlst(const Reply& r) {
  const auto facts = mlst_facts_of(r);
  if (facts.empty()) return std::nullopt;
  auto e = read_mlsd_line(facts);
  if (e && e->exact_time) return e->modified;
  return std::nullopt;
}

// The time the server gives `path`, a file it has just written: MDTM, else
// MLST; none when it tells neither.
std::optional<SysTime> written_at(Connection& c, const std::string& path) {
  if (auto ms = mtime_of_reply(c.command("MDTM " + path))) return SysTime(std::chrono::milliseconds(ms));
  return modify_of_mlst(c.command("MLST " + path));
}

// Learns how far the server's clock is from this machine's: an empty file
// of a temporary name is stored in `folder`, its time asked, and it goes.
// Nothing is learnt where no such file may be made, or the server tells no
// time of it. A failed connection is thrown.
void learn_server_clock(Connection& c, const std::string& folder) {
  const std::string name = fs::staged_name();
  const fs::LiveName held(name);
  const std::string probe = join_remote(folder, name);
  bool accepted = false;
  try {
    auto data = c.open_data("STOR " + probe, &accepted);
    try {
      data->finish_upload();
    } catch (const std::exception&) {
    }
    data.reset();
    c.complete_transfer();
  } catch (const ClientError&) {
    if (c.broken()) throw;
    // Refused (not made), or failed once the server took it: it may be there.
    if (accepted) (void)removed(c, "DELE " + probe);
    return;
  }
  const auto here = system_clock::now();
  std::optional<SysTime> there;
  try {
    there = written_at(c, probe);
  } catch (const ClientError&) {
    if (c.broken()) throw;
  }
  (void)removed(c, "DELE " + probe);
  if (there) c.set_server_clock_offset(std::chrono::floor<std::chrono::seconds>(*there - here));
}

// The server's time now, by its own clock; none when it cannot be learnt.
std::optional<SysTime> server_now(Connection& c, const std::string& folder) {
  if (!c.server_clock_offset()) {
    try {
      learn_server_clock(c, folder);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (auto offset = c.server_clock_offset()) return SysTime(system_clock::now() + *offset);
  return std::nullopt;
}

bool left_long_ago(Connection& c, const std::string& path, const FtpListEntry& e, SysTime now) {
  auto when = changed_at(c, path, e);
  return when && now - *when > fs::kServerLeftoverAge;
}

// A private folder left behind: judged by what it holds (a file an upload
// fills there changes, the folder's own time does not), each entry left
// long ago and none in use by an upload of this process, or, when it is
// empty, by its own time. Then the temporary files in it go, and the
// folder (which stays when it holds anything else).
void remove_private_folder(Connection& c, const std::string& dir, const FtpListEntry& folder, SysTime now) {
  std::vector<FtpListEntry> inside;
  try {
    inside = ftp_list_entries(c, dir);
  } catch (const std::exception&) {
    return;
  }
  std::erase_if(inside, [](const FtpListEntry& e) { return e.name == "." || e.name == ".."; });
  if (inside.empty() && !left_long_ago(c, dir, folder, now)) return;
  for (const auto& e : inside) {
    if (fs::is_live_name(e.name) || !left_long_ago(c, join_remote(dir, e.name), e, now)) return;
  }
  for (const auto& e : inside) {
    if (e.kind == FtpEntryKind::File && fs::is_staged_name(e.name)) (void)removed(c, "DELE " + join_remote(dir, e.name));
  }
  (void)removed(c, "RMD " + dir);
}

}  // namespace

void sweep_leftovers(Connection& c, const std::string& folder, const std::vector<FtpListEntry>& entries,
                     const std::function<void(const std::string&)>& on_removed) {
  std::vector<const FtpListEntry*> candidates;
  for (const auto& e : entries) {
    const bool temp = e.kind == FtpEntryKind::File && fs::is_staged_name(e.name);
    const bool dir = e.kind == FtpEntryKind::Folder && fs::is_private_folder_name(e.name);
    // What an upload of this process is filling is never a leftover.
    if ((temp || dir) && !fs::is_live_name(e.name)) candidates.push_back(&e);
  }
  if (candidates.empty()) return;
  // Ages are judged on the server's clock, never on this machine's: a
  // server whose clock is late would show a file being written now as
  // written long ago.
  const auto now = server_now(c, folder);
  if (!now) return;
  for (const auto* e : candidates) {
    const std::string path = join_remote(folder, e->name);
    if (e->kind == FtpEntryKind::Folder) {
      remove_private_folder(c, path, *e, *now);
      continue;
    }
    if (!left_long_ago(c, path, *e, *now)) continue;
    if (removed(c, "DELE " + path) && on_removed) on_removed(e->name);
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
