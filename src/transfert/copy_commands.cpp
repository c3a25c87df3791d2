// The copy commands around the transfers: local copies, fetching remote items
// for a drag out of the window, and the drag image.
#include "lib/commands.hpp"
#include "transfert/drag_icon.hpp"

namespace tarnel {

void register_copy_commands(CommandTable& t) {
  const auto app = Param::shell("app");

  t.add({"drag_icon", {app}, Shape::Sync, [](Call&) -> Result { return Json(drag_icon_path().string()); }});
}

}  // namespace tarnel
