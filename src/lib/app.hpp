#pragma once
// The application object handed to every command: the command table, the
// managed state objects, the shell facilities and event emission.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "lib/command.hpp"
#include "lib/json.hpp"

namespace tarnel {

struct MenuModel;

// What the core needs of the program around it: the window program in
// production, the test host in page tests, a recording fake in unit tests.
// Every method is called on the main thread.
class Shell {
 public:
  virtual ~Shell() = default;
  // Sends an event to every window's page. `payload` is JSON text.
  virtual void deliver_event(const std::string& name, const std::string& payload) = 0;
  // The same, the payload's text handed over: a shell that keeps it for a
  // while (the window sends its events in batches) keeps it without a copy.
  // A terminal's output comes this way, hundreds of megabytes of it.
  virtual void take_event(const std::string& name, std::string payload) { deliver_event(name, payload); }
  // Ends the event loop and the process with `code`.
  virtual void exit(int code) = 0;
  // Opens an address with the system's default handler.
  virtual void open_uri(const std::string& uri) = 0;
  // Installs the application menu, replacing the previous one. Throws a
  // std::exception with the toolkit's text when the menu cannot be made.
  virtual void install_menu(const MenuModel& menu) = 0;
  // Opens the print window "impression" on print.html with `title`, closing or
  // reusing the one already open. Throws a std::exception with the text of a
  // failure.
  virtual void open_print_window(const std::string& title) = 0;
  // Prints the page of `window` through the system's print dialog. Throws a
  // std::exception with the text of a failure.
  virtual void print_window(const WindowRef& window) = 0;
};

// The managed state objects, one per type, created once in a fixed order.
class StateRegistry {
 public:
  template <class T>
  T& add(std::string name) {
    auto key = std::type_index(typeid(T));
    if (objects_.count(key)) throw std::logic_error("état déjà enregistré : " + name);
    auto obj = std::make_shared<T>();
    objects_[key] = obj;
    order_.push_back(std::move(name));
    return *obj;
  }
  template <class T>
  T& get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) throw std::logic_error("état absent");
    return *static_cast<T*>(it->second.get());
  }
  const std::vector<std::string>& order() const { return order_; }

 private:
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
  std::vector<std::string> order_;
};

class App {
 public:
  explicit App(Shell& shell);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Shell& shell() { return shell_; }
  CommandTable& commands() { return commands_; }
  const CommandTable& commands() const { return commands_; }
  StateRegistry& states() { return states_; }
  template <class T>
  T& state() const { return states_.get<T>(); }

  // Queues an event for the page; safe from any thread. Events reach the page
  // on the main thread in the order they were emitted.
  void emit(const std::string& name, const Json& payload);

  // The process-wide quitting flag.
  std::atomic<bool>& quitting() { return quitting_; }

 private:
  Shell& shell_;
  CommandTable commands_;
  StateRegistry states_;
  std::atomic<bool> quitting_{false};
};

}  // namespace tarnel
