#include "apercu/file_info.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "apercu/emplacement.hpp"
#include "ftp/ftps.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/commands.hpp"
#include "lib/os_error.hpp"
#include "sftp/remote_api.hpp"
#include "sftp/sftps.hpp"

namespace tarnel {

Emplacement parse_emplacement(const std::string& protocol, std::optional<std::uint64_t> conn) {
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
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Entries of a folder, or null when it cannot be listed.
Json count_entries(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return nullptr;
  std::uint64_t n = 0;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

Json local_file_info(const std::string& path) {
  struct statx st {};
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
               // No FTP connection is ever open in this build's registry.
               throw CommandError("Connexion fermée");
           }
           throw CommandError("Emplacement inconnu");
         }});
}

}  // namespace tarnel
