#include "lib/app.hpp"

#include "lib/main_thread.hpp"
#include "platform/memory.hpp"

namespace tarnel {

App::App(Shell& shell) : shell_(shell) {
  // Servers and files can make the core hold large blocks for a moment;
  // they must not stay with the process once freed.
  platform::give_large_blocks_back();
}

void App::emit(const std::string& name, const Json& payload) {
  auto text = to_json_text(payload);
  main_thread::post([this, name, text = std::move(text)]() mutable { shell_.take_event(name, std::move(text)); });
}

}  // namespace tarnel
