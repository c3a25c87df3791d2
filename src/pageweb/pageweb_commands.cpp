// Commands of the page preview server.
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "pageweb/pages.hpp"

namespace tarnel {

void register_pageweb_commands(CommandTable& t) {
  auto pages = Param::shell("Pages");
  t.add({"page_apercu",
         {Param::page("id", "s"), Param::page("backend", "s"), Param::page("path", "s"),
          Param::page("racine", "s"), Param::page("html", "s"), pages},
         Shape::Sync, [](Call& c) -> Result {
           return Json(pageweb::page_apercu(c.app.state<Pages>(), c.args.text(0), c.args.text(1),
                                            c.args.text(2), c.args.text(3), c.args.text(4)));
         }});
  t.add({"page_apercu_fermer", {Param::page("id", "s"), pages}, Shape::Sync, [](Call& c) -> Result {
           pageweb::page_apercu_fermer(c.app.state<Pages>(), c.args.text(0));
           return Json(nullptr);
         }});
}

}  // namespace tarnel
