/*
 * Answers the "file_info" command: the protocol and connection choose local, SFTP or FTP, and the
 * path is described as a JSON record with is_dir, size, modified, created, mode, owner and items.
 * Locally the record comes from statx plus a folder count; over FTP it comes from the parent
 * folder's listing plus a second listing for folders; SFTP is handed to the sftp module. Fields a
 * source cannot give are null. Times are milliseconds since 1970.
 */
#include "apercu/file_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "apercu/emplacement.hpp"
#include "apercu/open_external.hpp"
#include "fs/paths.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "ftp/listing.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/commands.hpp"
#include "lib/os_error.hpp"
#include "sftp/remote_api.hpp"
#include "sftp/sftps.hpp"

namespace tarnel {

Emplacement parse_emplacement(const std::string& protocol, std::optional<std::uint64_t> conn) {
  // "local" ignores conn. A connection id above UINT32_MAX, e.g. 4294967296, throws rather than
  // being truncated to a different connection.
  if (protocol == "local") return {};
  if (conn && *conn <= UINT32_MAX) {
    if (protocol == "sftp") return {Emplacement::Kind::Sftp, static_cast<std::uint32_t>(*conn)};
    if (protocol == "ftp") return {Emplacement::Kind::Ftp, static_cast<std::uint32_t>(*conn)};
  }
  throw CommandError("Emplacement inconnu");
}

namespace {

// Whole milliseconds since 1970, or null for an instant before it.
Json ms_or_null(const struct statx_timestamp& t) {
  if (t.tv_sec < 0) return nullptr;
  // Sub-millisecond parts are truncated: 2 s and 999999999 ns give 2999.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Entries of a folder, or null when it cannot be listed.
Json count_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return nullptr;
  std::uint64_t n = 0;
  // Hidden entries count too; only "." and ".." are left out.
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

// The permission value of an FTP entry's nine flags (owner read first).
std::uint32_t mode_value(const std::array<bool, 9>& flags) {
  std::uint32_t v = 0;
  // The first flag ends up in the highest bit: rwxr-x--- gives 111101000, that is 0750 (488).
  for (bool f : flags) v = (v << 1) | (f ? 1u : 0u);
  return v;
}

Json ms_of(ftp::SysTime t) {
  auto ns = t.time_since_epoch().count();
  // Null before the epoch, as in ms_or_null.
  if (ns < 0) return nullptr;
  return static_cast<std::uint64_t>(ns / 1000000);
}

}  // namespace

Json ftp_file_info(FtpSession& s, const std::string& path) {
  // The lock is held across both listings, so no other use of the session runs between them.
  std::lock_guard lock(s.mutex);
  auto [parent, name] = ftp::ftp_split_path(path);
  auto listing = ftp::with_ftp_connection(s, [&](ftp::Connection& c) { return ftp::ftp_list_entries(c, parent); });
  auto it = std::find_if(listing.begin(), listing.end(), [&](const auto& e) { return e.name == name; });
  // An empty name, as for the server's root, is reported as not found.
  if (name.empty() || it == listing.end()) throw CommandError("Fichier introuvable dans la liste du serveur.");
  const auto& e = *it;
  bool dir = e.kind == ftp::FtpEntryKind::Folder;
  Json items = nullptr;
  if (dir) {
    try {
      auto inner = ftp::with_ftp_connection(s, [&](ftp::Connection& c) { return ftp::ftp_list_entries(c, path); });
      items = static_cast<std::uint64_t>(std::count_if(inner.begin(), inner.end(), [](const auto& x) {
        return x.name != "." && x.name != "..";
      }));
    } catch (const std::exception&) {
      // A folder that cannot be listed is still described, without a count.
    }
  }
  auto mode = mode_value(e.permissions);
  Json j = Json::object();
  j["is_dir"] = dir;
  j["size"] = dir ? Json(nullptr) : Json(e.size);
  j["modified"] = ms_of(e.modified);
  j["created"] = nullptr;
  // All nine flags clear is taken as no permissions listed.
  j["mode"] = mode == 0 ? Json(nullptr) : Json(fs::permission_string(mode));
  // The owner is given only when the listing carries both a uid and a gid.
  j["owner"] = e.uid && e.gid ? Json(std::to_string(*e.uid) + ":" + std::to_string(*e.gid)) : Json(nullptr);
  j["items"] = items;
  return j;
}

Json local_file_info(const std::string& path) {
  struct statx st {};
  // Flags 0 follow a symbolic link, so its target is described.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) throw_os_error(errno);
  bool dir = S_ISDIR(st.stx_mode);
  Json j = Json::object();
  j["is_dir"] = dir;
  j["size"] = dir ? Json(nullptr) : Json(static_cast<std::uint64_t>(st.stx_size));
  j["modified"] = ms_or_null(st.stx_mtime);
  // File systems that keep no birth time leave the bit clear.
  j["created"] = (st.stx_mask & STATX_BTIME) ? ms_or_null(st.stx_btime) : Json(nullptr);
  j["mode"] = nullptr;
  j["owner"] = nullptr;
  j["items"] = dir ? count_entries(path) : Json(nullptr);
  return j;
}

void register_apercu_commands(CommandTable& t) {
  register_open_commands(t);
  t.add({"file_info",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("path", "s"), Param::shell("app")},
         Shape::AsyncPool, [](Call& c) -> Result {
           auto where = parse_emplacement(c.args.text(0), c.args.opt_uint(1));
           auto path = c.args.text(2);
           switch (where.kind) {
             case Emplacement::Kind::Local:
               return local_file_info(path);
             case Emplacement::Kind::Sftp:
               return sftp::sftp_file_info(c.app, c.app.state<Sftps>(), where.conn, path);
             case Emplacement::Kind::Ftp:
               return ftp_file_info(*ftp::ftp_session(c.app.state<Ftps>(), where.conn), path);
           }
           // Reached only for a Kind value outside the three cases.
           throw CommandError("Emplacement inconnu");
         }});
}

}  // namespace tarnel
