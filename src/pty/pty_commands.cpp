// The local terminal commands of the page.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <system_error>
#include <thread>

#include "langue/ui_language.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"
#include "platform/pty.hpp"
#include "pty/ptys.hpp"

extern char** environ;

namespace tarnel {

namespace {

constexpr const char* kClosedText = "Terminal fermé";

bool is_folder(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string env_value(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      return e.substr(name.size() + 1);
    }
  }
  return "";
}

// The folder handed on when it is one, else the child's HOME when that is
// one, else none (the core's own folder).
std::string start_folder(const std::optional<std::string>& cwd, const std::vector<std::string>& env) {
  std::optional<std::string> handed = cwd;
  if (!handed) {
    auto home = folders::home_folder();
    if (!home.empty()) handed = home;
  }
  if (handed && is_folder(*handed)) return *handed;
  auto home = env_value(env, "HOME");
  return is_folder(home) ? home : "";
}

std::uint16_t u16(const Call& c, std::size_t i) { return static_cast<std::uint16_t>(c.args.uint(i)); }
std::uint32_t id_of(const Call& c) { return static_cast<std::uint32_t>(c.args.uint(0)); }

// The terminal of an id, looked up under the lock the caller holds.
pty::Terminal& find(Ptys& ptys, std::uint32_t id) {
  auto it = ptys.terms.find(id);
  if (it == ptys.terms.end()) throw CommandError(kClosedText);
  return *it->second;
}

Json spawn(App& app, Ptys& ptys, const Call& c) {
  platform::PtySpawn s;
  s.cols = u16(c, 0);
  s.rows = u16(c, 1);
  auto cwd = c.args.opt_text(2);
  auto program = c.args.opt_text(3);
  bool is_shell = !program;
  if (is_shell) {
    s.program = pty::user_shell();
    s.argv = {s.program};
  } else {
    s.program = *program;
    s.argv = {s.program};
    if (c.args.has(4)) {
      for (auto& a : c.args.texts(4)) s.argv.push_back(std::move(a));
    }
  }
  s.env = pty::terminal_environment(environ);
  restore_user_language(s.env);
  s.folder = start_folder(cwd, s.env);

  platform::PtyProcess proc;
  try {
    proc = platform::spawn_in_pty(s);
  } catch (const std::system_error& e) {
    throw CommandError(os_error_text(e.code().value()));
  }
  std::shared_ptr<pty::Terminal> term;
  try {
    term = std::make_shared<pty::Terminal>(proc.master, proc.pid, is_shell);
  } catch (const std::system_error& e) {
    // Nothing will read this program: it ends here.
    ::kill(proc.pid, SIGKILL);
    while (waitpid(proc.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    throw CommandError(os_error_text(e.code().value()));
  }

  auto id = ptys.next_id.fetch_add(1) + 1;
  {
    std::lock_guard lock(ptys.mutex);
    ptys.terms[id] = term;
  }
  try {
    std::thread([&app, id, term] {
      term->read_loop(app, id);
      term->reap();
    }).detach();
  } catch (const std::system_error& e) {
    {
      std::lock_guard lock(ptys.mutex);
      ptys.terms.erase(id);
    }
    term->kill();
    term->reap();
    throw CommandError(os_error_text(e.code().value()));
  }
  return Json(id);
}

}  // namespace

void register_pty_commands(CommandTable& t) {
  const auto app = Param::shell("app");
  const auto state = Param::shell("Ptys");
  const auto id = Param::page("id", "u32");
  const auto cols = Param::page("cols", "u16");
  const auto rows = Param::page("rows", "u16");

  t.add({"pty_spawn",
         {cols, rows, Param::page("cwd", "?s"), Param::page("program", "?s"), Param::page("args", "?[s]"), app,
          state},
         Shape::Sync, [](Call& c) -> Result { return spawn(c.app, c.app.state<Ptys>(), c); }});

  t.add({"pty_write", {id, Param::page("data", "s"), state}, Shape::Sync, [](Call& c) -> Result {
           auto& ptys = c.app.state<Ptys>();
           std::lock_guard lock(ptys.mutex);
           try {
             find(ptys, id_of(c)).write_input(c.args.text(1));
           } catch (const std::system_error& e) {
             throw CommandError(os_error_text(e.code().value()));
           }
           return Json(nullptr);
         }});

  t.add({"pty_resize", {id, cols, rows, state}, Shape::Sync, [](Call& c) -> Result {
           auto& ptys = c.app.state<Ptys>();
           std::lock_guard lock(ptys.mutex);
           try {
             platform::resize_pty(find(ptys, id_of(c)).master(), u16(c, 2), u16(c, 1));
           } catch (const std::system_error& e) {
             throw CommandError(os_error_text(e.code().value()));
           }
           return Json(nullptr);
         }});

  // The page's emulator has taken `bytes` more bytes of the terminal's
  // output: the reader goes on once little enough waits. `keep`, when
  // given and not 0: the emulator is plain after them, and plain lines it
  // has not seen may be dropped as far as that many lines after them let go
  // (pty/held_output.hpp). An id that has gone is no error (its last output
  // may be acknowledged after its end).
  t.add({"pty_ack", {id, Param::page("bytes", "u32"), Param::page("keep", "?u32"), state}, Shape::Sync,
         [](Call& c) -> Result {
           auto& ptys = c.app.state<Ptys>();
           std::lock_guard lock(ptys.mutex);
           auto it = ptys.terms.find(id_of(c));
           if (it != ptys.terms.end()) it->second->acknowledge(c.args.uint(1), c.args.opt_uint(2).value_or(0));
           return Json(nullptr);
         }});

  // The program a shell runs in the foreground, or null: the page asks
  // before closing its tab or quitting.
  t.add({"pty_busy", {id, state}, Shape::Sync, [](Call& c) -> Result {
           std::shared_ptr<pty::Terminal> term;
           {
             auto& ptys = c.app.state<Ptys>();
             std::lock_guard lock(ptys.mutex);
             auto it = ptys.terms.find(id_of(c));
             if (it == ptys.terms.end()) return Json(nullptr);
             term = it->second;
           }
           auto name = term->foreground_program();
           return name.empty() ? Json(nullptr) : Json(unicode::lossy_utf8(name));
         }});

  t.add({"pty_kill", {id, state}, Shape::Sync, [](Call& c) -> Result {
           auto& ptys = c.app.state<Ptys>();
           std::lock_guard lock(ptys.mutex);
           auto it = ptys.terms.find(id_of(c));
           if (it != ptys.terms.end()) {
             it->second->kill();
             ptys.terms.erase(it);
           }
           return Json(nullptr);
         }});
}

}  // namespace tarnel
