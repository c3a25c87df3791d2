// Commands of the application core.
#include "lib/app.hpp"
#include "lib/commands.hpp"

namespace tarnel {

void register_core_commands(CommandTable& t) {
  // Sets the quitting flag first, so that the close request of "main" that the
  // shell may deliver while the loop winds down is not turned into "quitter".
  t.add({"app_quit", {Param::shell("app")}, Shape::Sync, [](Call& c) -> Result {
           c.app.quitting().exchange(true);
           c.app.shell().exit(0);
           return Json(nullptr);
         }});
}

}  // namespace tarnel
