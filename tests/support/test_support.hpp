#pragma once
// Helpers shared by the core's tests: a recording shell, a reply catcher and
// a main-loop pump.
#include <glib.h>

#include <chrono>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "lib/app.hpp"
#include "langue/menu.hpp"
#include "lib/dispatch.hpp"

namespace tarnel::test {

// The temporary folder that stands in for the user's home in this test run.
std::filesystem::path temp_root();
// A fresh folder under temp_root().
std::filesystem::path fresh_dir(const std::string& name);

// The names in a folder (hidden ones included).
std::set<std::string> names_in(const std::filesystem::path& dir);

// The names in `folder` that are the program's own (".tarnel-…": temporary
// files, old files set aside), sorted; none for a folder that cannot be read.
std::vector<std::string> staged_left(const std::filesystem::path& folder);

// The command line of a copy of this test program that runs only the cases
// `filter` names (disabled ones included) in this run's folders (HOME and
// the XDG folders under temp_root()), with `vars` set in its environment.
// `unprivileged`: when this process is root, the copy runs without any
// capability (setpriv), so that the modes and owners of files hold for it
// as for an ordinary user.
std::vector<std::string> self_argv(const std::string& filter, const std::map<std::string, std::string>& vars = {},
                                   bool unprivileged = false);

// The extended attributes of `p` (not followed when a link), by name;
// "<unreadable>" for a value that cannot be read.
std::map<std::string, std::string> xattrs_of(const std::filesystem::path& p);

// An access list in the system's form ("system.posix_acl_access"): entries
// of (tag, permissions, id), `kNoAclId` where the tag takes no id.
inline constexpr std::uint32_t kNoAclId = 0xFFFFFFFF;
std::string acl_value(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries);

// The high-water mark of this process's resident memory, in KiB (-1 when
// unknown), and its reset to the present resident memory.
long peak_resident_kib();
void reset_peak_resident();

// Runs the main loop until `done` holds or `timeout` passes; returns `done()`.
bool pump_until(const std::function<bool()>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Files written by this process are limited to `bytes` while the object
// lives, as on a full disk: a write past it fails with EFBIG (SIGXFSZ is
// ignored meanwhile).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(std::uint64_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  std::uint64_t old_cur_ = 0;
  void (*old_handler_)(int) = nullptr;
};

class RecordingShell : public Shell {
 public:
  void deliver_event(const std::string& name, const std::string& payload) override {
    events.emplace_back(name, payload);
  }
  void exit(int code) override { exit_code = code; }
  void open_uri(const std::string& uri) override { opened.push_back(uri); }
  void install_menu(const MenuModel& menu) override {
    if (menu_failure) throw std::runtime_error(*menu_failure);
    menus.push_back(menu);
  }
  void open_print_window(const std::string& title) override {
    if (print_window_failure) throw std::runtime_error(*print_window_failure);
    print_windows.push_back(title);
  }
  void print_window(const WindowRef& window) override { printed.push_back(window.label); }

  std::vector<std::pair<std::string, std::string>> events;
  std::optional<int> exit_code;
  std::vector<std::string> opened;
  std::vector<MenuModel> menus;              // every installed menu, in order
  std::optional<std::string> menu_failure;   // makes install_menu fail
  std::vector<std::string> print_windows;    // titles of opened print windows
  std::optional<std::string> print_window_failure;
  std::vector<std::string> printed;          // labels of printed windows
};

// The outcome of one request.
struct Outcome {
  bool done = false;
  bool ok = false;
  std::string json;                 // success as JSON text
  std::vector<std::uint8_t> bytes;  // success as raw bytes
  bool is_bytes = false;
  std::string error;                // failure text
  int replies = 0;
  bool on_main_thread = true;
};

// An application with the full command table, a recording shell, and a way to
// call commands and wait for their reply.
class Harness {
 public:
  Harness();
  RecordingShell shell;
  App app{shell};

  // Dispatches and waits for the reply (unknown names answer the not-found
  // text as an error).
  Outcome call(const std::string& name, const Json& args = Json::object(),
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Outcome call_text(const std::string& name, const std::string& args_text);
  // Dispatches without waiting, as a page sends requests one after the
  // other; the reply lands in the answered outcome (pump the loop to see it).
  std::shared_ptr<Outcome> send(const std::string& name, const Json& args = Json::object());
  // The same, as a request from the window labelled `label`.
  Outcome call_from(const std::string& label, const std::string& name,
                    const Json& args = Json::object());
  // How long `ok` and `err` wait for their reply: a case that is slow on
  // purpose (a server answering late) sets its own budget.
  std::chrono::milliseconds reply_wait = std::chrono::seconds(30);
  // Success value as JSON, or a test failure naming the error.
  Json ok(const std::string& name, const Json& args = Json::object());
  // Failure text, or a test failure when the command succeeded.
  std::string err(const std::string& name, const Json& args = Json::object());
};

}  // namespace tarnel::test
