// The command `search_files`: text search in a local folder, on an SFTP
// server or in the local mirror of an FTP site.
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "search/mirror_search.hpp"
#include "search/search.hpp"
#include "sftp/remote_exec.hpp"
#include "sftp/remote_search.hpp"
#include "sftp/sftps.hpp"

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
           std::uint64_t generation = c.ticket;
           auto root = c.args.text(2);
           auto pattern = c.args.text(3);
           bool regex = c.args.flag(4);
           if (pattern.empty()) return Json::array();
           switch (where) {
             case Where::Local:
               return search::to_json(search::search_local(root, pattern, regex, kPageLimit, generation));
             case Where::Sftp: {
               // Whatever goes wrong on the server (no such folder, no tool,
               // a bad pattern) gives no output, so no hit.
               auto line = sftp::remote_search_command(root, pattern, regex, kPageLimit);
               auto conn = static_cast<std::uint32_t>(*c.args.opt_uint(1));
               auto out = sftp::sftp_remote_command(c.app, c.app.state<Sftps>(), conn, line);
               return search::to_json(sftp::parse_grep_output(root, out));
             }
             case Where::Ftp: {
               auto conn = static_cast<std::uint32_t>(*c.args.opt_uint(1));
               return search::to_json(
                   search::search_ftp_mirror(c.app, conn, root, pattern, regex, kPageLimit, generation));
             }
           }
           throw CommandError("Emplacement de recherche inconnu");
         },
         // Every search the page starts ends the local walks of the earlier
         // ones: the generation follows the order in which the page asked.
         [](const Args& a) -> std::uint64_t {
           search_location(a.text(0), a.opt_uint(1));
           return search::search_generation().fetch_add(1) + 1;
         }});
}

}  // namespace tarnel
