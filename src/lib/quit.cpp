#include "lib/quit.hpp"

#include "platform/process.hpp"

namespace tarnel {
namespace {

void ask_page(App& app) {
  try {
    app.emit("quitter", Json(nullptr));
  } catch (...) {
    // A failure to send leaves the program running, which is what a refused
    // request means anyway.
  }
}

}  // namespace

bool on_close_request(App& app, const std::string& label) {
  if (label != "main") return true;
  if (app.quitting().load()) return true;
  ask_page(app);
  return false;
}

bool on_exit_request(App& app, std::optional<int> code) {
  if (code) return true;
  if (app.quitting().load()) return true;
  ask_page(app);
  return false;
}

void end_child_processes() { platform::end_running_children(platform::kGroupGrace); }

}  // namespace tarnel
