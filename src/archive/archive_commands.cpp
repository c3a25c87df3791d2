// The commands `archive_list` and `archive_extract`.
#include "apercu/emplacement.hpp"
#include "archive/extract.hpp"
#include "archive/kind.hpp"
#include "archive/listing.hpp"
#include "archive/remote.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "sftp/remote_exec.hpp"
#include "sftp/sftps.hpp"

namespace tarnel {

namespace {

// The local file of an archive: a local path as it is.
std::string local_file(App& app, const Emplacement& where, const std::string& label, const std::string& path) {
  (void)app;
  (void)label;
  // Only a local location resolves; every other kind ends the command with an error before any
  // archive work.
  if (where.kind == Emplacement::Kind::Local) return path;
  throw CommandError("Connexion fermée");
}

// The folder that holds a local path; "Chemin invalide" when it has none.
std::string containing_folder(const std::string& path) {
  auto slash = path.rfind('/');
  // A path without "/", or made only of slashes, has no containing folder: "x.zip" and "///" both
  // fail.
  if (slash == std::string::npos || path.find_first_not_of('/') == std::string::npos) {
    throw CommandError("Chemin invalide");
  }
  // "/home/a/x.zip" gives "/home/a", and "/x.zip" gives "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void register_archive_commands(CommandTable& t) {
  t.add({"archive_list",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("label", "s"),
          Param::page("path", "s"), Param::shell("app")},
         Shape::AsyncPool, [](Call& c) -> Result {
           auto path = c.args.text(3);
           // The format comes from the path alone and is checked before the location is parsed or
           // resolved.
           auto kind = archive::archive_kind(path);
           if (!kind) throw CommandError("Format d'archive non pris en charge");
           auto where = parse_emplacement(c.args.text(0), c.args.opt_uint(1));
           auto local = local_file(c.app, where, c.args.text(2), path);
           // The archive is opened with the kind, compression and stem that the name gave.
           return archive::archive_open(local, kind->kind, kind->compression, kind->stem);
         }});
  t.add({"archive_extract",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("label", "s"),
          Param::page("path", "s"), Param::page("into", "?s"), Param::shell("app")},
         Shape::AsyncPool, [](Call& c) -> Result {
           auto where = parse_emplacement(c.args.text(0), c.args.opt_uint(1));
           auto path = c.args.text(3);
           auto into = c.args.opt_text(4);
           // With a target folder the archive must be local, and the page's path goes along with
           // the local file.
           if (into) {
             auto local = local_file(c.app, where, c.args.text(2), path);
             return Json(archive::archive_list_extract(local, path, *into));
           }
           switch (where.kind) {
             case Emplacement::Kind::Local:
               // Without a target, a local archive is extracted beside itself, in its containing
               // folder.
               return Json(archive::archive_list_extract(path, path, containing_folder(path)));
             case Emplacement::Kind::Sftp: {
               // On SFTP the extraction runs on the server: a script built for the path is
               // shell-quoted and run by sh -c, and its output is turned into the answer.
               auto script = archive::remote_unzip(path);
               auto out = sftp::sftp_remote_command(c.app, c.app.state<Sftps>(), where.conn,
                                                    "sh -c " + sftp::shell_quote(script));
               return Json(archive::remote_unzip_answer(path, out));
             }
             case Emplacement::Kind::Ftp:
               // FTP cannot run server commands, so it leaves the switch for the error below.
               break;
           }
           throw CommandError("Le FTP ne permet pas de lancer de commande sur le serveur : décompresser sur le Mac");
         }});
}

}  // namespace tarnel
