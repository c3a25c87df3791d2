// The command `search_files`: text search in a local folder, on an SFTP
// server or in the local mirror of an FTP site.
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "search/search.hpp"

namespace tarnel {

namespace {

inline constexpr std::size_t kPageLimit = 1000;

enum class Where { Local, Sftp, Ftp };

Where search_location(const std::string& protocol, std::optional<std::uint64_t> conn) {
  if (protocol == "local") return Where::Local;
  if (conn && protocol == "sftp") return Where::Sftp;
  if (conn && protocol == "ftp") return Where::Ftp;
  throw CommandError("Emplacement de recherche inconnu");
}

}  // namespace

void register_search_commands(CommandTable& t) {
  t.add({"search_files",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("root", "s"),
          Param::page("pattern", "s"), Param::page("regex", "b"), Param::shell("app")},
         Shape::AsyncPool, [](Call& c) -> Result {
           Where where = search_location(c.args.text(0), c.args.opt_uint(1));
           // Every search the page starts ends the local walks of the earlier ones.
           std::uint64_t generation = search::search_generation().fetch_add(1) + 1;
           auto pattern = c.args.text(3);
           if (pattern.empty()) return Json::array();
           switch (where) {
             case Where::Local:
               return search::to_json(
                   search::search_local(c.args.text(2), pattern, c.args.flag(4), kPageLimit, generation));
             case Where::Sftp:
             case Where::Ftp:
               break;
           }
           throw CommandError("La recherche sur un serveur n'est pas encore disponible");
         }});
}

}  // namespace tarnel
