// Commands of the page preview server.
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "pageweb/pages.hpp"
#include "pageweb/preview_read.hpp"

namespace tarnel {

// Registers three commands over the shared Pages state. page_apercu and page_apercu_fermer are
// Sync, while preview_bytes, which reads a file, is AsyncPool.
void register_pageweb_commands(CommandTable& t) {
  auto pages = Param::shell("Pages");
  t.add({"page_apercu",
         {Param::page("id", "s"), Param::page("backend", "s"), Param::page("path", "s"),
          Param::page("racine", "s"), Param::page("html", "s"), pages},
         Shape::Sync, [](Call& c) -> Result {
           // Argument indexes follow the parameter list; the shell-supplied Pages is taken from
           // c.app.state and not from c.args.
           return Json(pageweb::page_apercu(c.app.state<Pages>(), c.args.text(0), c.args.text(1),
                                            c.args.text(2), c.args.text(3), c.args.text(4)));
         }});
  // The images of a document's preview: only files inside its root folder.
  t.add({"preview_bytes",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("root", "s"),
          Param::page("path", "s"), Param::shell("app")},
         Shape::AsyncPool, [](Call& c) -> Result {
           // `conn` is optional ("?u32") and is passed through as opt_uint.
           auto where = parse_emplacement(c.args.text(0), c.args.opt_uint(1));
           auto bytes = pageweb::preview_read(c.app, where, c.args.text(2), c.args.text(3));
           // The string's bytes are copied into a byte vector so the answer goes out as Bytes
           // rather than JSON.
           return Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
         }});
  t.add({"page_apercu_fermer", {Param::page("id", "s"), pages}, Shape::Sync, [](Call& c) -> Result {
           pageweb::page_apercu_fermer(c.app.state<Pages>(), c.args.text(0));
           // Answers JSON null, even for an unknown id.
           return Json(nullptr);
         }});
}

}  // namespace tarnel
