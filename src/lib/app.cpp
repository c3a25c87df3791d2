#include "lib/app.hpp"

#include "lib/main_thread.hpp"

namespace tarnel {

App::App(Shell& shell) : shell_(shell) {}

void App::emit(const std::string& name, const Json& payload) {
  auto text = to_json_text(payload);
  main_thread::post([this, name, text = std::move(text)] { shell_.deliver_event(name, text); });
}

}  // namespace tarnel
