// Time to show 200 MiB that `cat` writes in a local terminal: from pty_spawn
// to "pty-exit", through the reader thread, base64, the event queue and a
// sink that takes the events as the window does (batches, one message, one
// array of strings in the page's engine, JavaScriptCore) and does the page's
// own work for every "pty-data": JSON.parse of the payload's text and the
// page's base64 decoder (assets/js/terminal/base64.js). The yardstick is a plain C loop that
// reads the same kind of pseudo-terminal with a buffer of the same size.
// Runs alternate; prints each time and the ratio of the medians
// (program/plain, lower is better).
#include <glib.h>
#include <jsc/jsc.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/setup.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_thread.hpp"
#include "platform/pty.hpp"
#include "shell/engine_tuning.hpp"
#include "shell/event_texts.hpp"
#include "bench_support.hpp"

using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 200u << 20;

// A file of the page's terminal (assets/js/terminal/), and where `what`
// starts in it.
std::pair<std::string, std::size_t> page_file(const std::string& name, const std::string& what) {
  std::ifstream in(std::string(TARNEL_BENCH_DIR) + "/../assets/js/terminal/" + name, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = text.find(what);
  if (at == std::string::npos) {
    std::fprintf(stderr, "no \"%s\" in assets/js/terminal/%s\n", what.c_str(), name.c_str());
    std::exit(1);
  }
  return {text, at};
}

// The page's terminal decoder, loaded as a script (its one `export` dropped).
std::string page_decoder() {
  auto [text, at] = page_file("base64.js", "export function decodeBase64");
  text.erase(at, 7);
  return text;
}

// The page's step of acknowledgements.
std::size_t page_ack_step() {
  const std::string what = "const ACK_STEP = ";
  auto [text, at] = page_file("terminal.js", what);
  return std::strtoul(text.c_str() + at + what.size(), nullptr, 10);
}

// Takes the events the way the window does and does the page's work on them.
// Events are queued and handed over together once the main loop is idle
// (src/shell/web_window.cpp, queue_event and flush_events), as one message
// whose bytes cross to the web process; there the list becomes one array of
// strings given to one call of the page's engine (src/shell/web_extension.cpp),
// and the bridge parses each payload's text and the terminal decodes its
// `data`. What the page has taken is acknowledged in its steps, without which
// the core stops reading at its bound.
struct DecodingShell : bench::NullShell {
  const std::size_t ack_step = page_ack_step();
  App* app = nullptr;
  std::size_t untold = 0;
  std::uint32_t id = 0;
  JSCContext* js = jsc_context_new();
  JSCValue* take = nullptr;
  bool exit_queued = false;
  bool exited = false;
  std::vector<std::string> pending;  // payloads of "pty-data", in order
  guint flush_source = 0;
  std::size_t events = 0;   // "pty-data" events
  std::size_t batches = 0;  // calls into the page's engine
  DecodingShell() {
    auto script = page_decoder() +
                  "\nvar received = 0;\n"
                  "function take(texts) {\n"
                  "  let n = 0, id = 0;\n"
                  "  for (let i = 0; i < texts.length; i++) {\n"
                  "    const payload = JSON.parse(String(texts[i]));\n"
                  "    n += decodeBase64(String(payload.data ?? '')).length;\n"
                  "    id = payload.id;\n"
                  "  }\n"
                  "  received += n;\n"
                  "  return [id, n];\n"
                  "}\n";
    g_object_unref(jsc_context_evaluate(js, script.c_str(), static_cast<gssize>(script.size())));
    check();
    take = jsc_context_get_value(js, "take");
  }
  ~DecodingShell() override {
    if (flush_source) g_source_remove(flush_source);
    g_object_unref(take);
    g_object_unref(js);
  }
  void check() {
    if (JSCException* e = jsc_context_get_exception(js)) {
      std::fprintf(stderr, "page decoder: %s\n", jsc_exception_get_message(e));
      std::exit(1);
    }
  }
  std::size_t bytes() {
    JSCValue* v = jsc_context_get_value(js, "received");
    auto n = static_cast<std::size_t>(jsc_value_to_double(v));
    g_object_unref(v);
    return n;
  }
  void deliver_event(const std::string& name, const std::string& payload) override { take_event(name, payload); }
  void take_event(const std::string& name, std::string payload) override {
    if (name == "pty-exit") exit_queued = true;
    else if (name == "pty-data") pending.push_back(std::move(payload));
    else return;
    if (!flush_source) {
      flush_source = g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
        auto* shell = static_cast<DecodingShell*>(self);
        shell->flush_source = 0;
        shell->flush();
        return G_SOURCE_REMOVE;
      }, this, nullptr);
    }
  }
  void flush() {
    if (!pending.empty()) {
      events += pending.size();
      GVariant* message = g_variant_ref_sink(shell::event_texts_message(pending));
      // What crosses to the web process: the message's bytes, a copy, read
      // there as a value not trusted to be well formed.
      GBytes* wire = g_variant_get_data_as_bytes(message);
      GVariant* received = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_STRING_ARRAY, wire, FALSE));
      g_bytes_unref(wire);
      g_variant_unref(message);
      JSCValue* list = shell::event_texts_array(js, received);
      JSCValue* r = jsc_value_function_call(take, JSC_TYPE_VALUE, list, G_TYPE_NONE);
      check();
      ++batches;
      JSCValue* last = jsc_value_object_get_property_at_index(r, 0);
      JSCValue* n = jsc_value_object_get_property_at_index(r, 1);
      id = static_cast<std::uint32_t>(jsc_value_to_double(last));
      untold += static_cast<std::size_t>(jsc_value_to_double(n));
      g_object_unref(last);
      g_object_unref(n);
      g_object_unref(r);
      g_object_unref(list);
      g_variant_unref(received);
      if (untold >= ack_step) acknowledge();
    }
    if (exit_queued) exited = true;
  }
  void acknowledge();
};

struct Sink : ReplySink {
  void resolve(const std::string&) override {}
  void resolve_bytes(std::vector<std::uint8_t>) override {}
  void reject(const std::string& e) override {
    std::fprintf(stderr, "pty_spawn: %s\n", e.c_str());
    std::exit(1);
  }
};

void DecodingShell::acknowledge() {
  Json args = Json::object();
  args["id"] = id;
  args["bytes"] = untold;
  untold = 0;
  dispatch_command(*app, "pty_ack", args, WindowRef{}, std::make_unique<Sink>());
}

// Processor time of this process so far (all its threads, not `cat`), or
// of the calling thread alone: on a crowded machine it shows the cost of the
// work where times mostly show the wait for a processor.
double cpu_seconds(int who = RUSAGE_SELF) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time of the page engine's own threads so far (its collector's
// helpers, its compiler): the page's work that does not run on its thread.
double engine_thread_seconds() {
  double total = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "HeapHelper" && name != "JITWorker") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The fields after the name in parentheses: utime and stime are the
    // 12th and 13th of them.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 1; i <= 13 && rest >> field; ++i) {
      if (i >= 12) ticks += std::stod(field);
    }
    total += ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return total;
}

struct Run {
  double seconds;
  double cpu;
  std::size_t pieces = 0;  // events of the program, reads of the plain reader
  std::size_t batches = 0;  // the program's calls into the page's engine
  // Of the program's processor time, the main thread's: the events' way to
  // the page and the page's own work on them (the rest is mostly the
  // reader thread's).
  double main_cpu = 0;
  double engine_cpu = 0;  // the engine's own threads
};

Run program_run(const std::string& file) {
  DecodingShell shell;
  App app(shell);
  assemble(app);
  shell.app = &app;
  Json args = Json::object();
  args["cols"] = 80u;
  args["rows"] = 24u;
  args["cwd"] = nullptr;
  args["program"] = "cat";
  args["args"] = Json::array({file});
  double cpu = cpu_seconds();
  double main_cpu = cpu_seconds(RUSAGE_THREAD);
  double engine_cpu = engine_thread_seconds();
  auto start = Clock::now();
  dispatch_command(app, "pty_spawn", args, WindowRef{}, std::make_unique<Sink>());
  while (!shell.exited) g_main_context_iteration(nullptr, TRUE);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = cpu_seconds() - cpu;
  main_cpu = cpu_seconds(RUSAGE_THREAD) - main_cpu;
  engine_cpu = engine_thread_seconds() - engine_cpu;
  if (shell.bytes() != kSize) {
    std::fprintf(stderr, "program run: %zu bytes\n", shell.bytes());
    std::exit(1);
  }
  return {s, cpu, shell.events, shell.batches, main_cpu, engine_cpu};
}

Run plain_run(const std::string& file) {
  platform::PtySpawn spawn;
  spawn.program = "cat";
  spawn.argv = {"cat", file};
  for (char** e = environ; *e; ++e) spawn.env.emplace_back(*e);
  double cpu = cpu_seconds();
  auto start = Clock::now();
  auto p = platform::spawn_in_pty(spawn);
  std::vector<char> buf(16384);
  std::size_t total = 0, reads = 0;
  for (;;) {
    pollfd pfd{p.master, POLLIN, 0};
    poll(&pfd, 1, -1);
    auto n = read(p.master, buf.data(), buf.size());
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
    ++reads;
  }
  waitpid(p.pid, nullptr, 0);
  close(p.master);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = cpu_seconds() - cpu;
  if (total != kSize) {
    std::fprintf(stderr, "plain run: %zu bytes\n", total);
    std::exit(1);
  }
  return {s, cpu, reads};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 3;
  main_thread::adopt();
  // The page's engine as the window's web process sets it up.
  shell::tune_engine();
  char tmpl[] = "/tmp/tarnel-bench-pty-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto file = (dir / "data.txt").string();
  {
    // No line ends: the terminal passes every byte unchanged.
    std::string block(1 << 20, 'x');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kSize; i += block.size()) out << block;
  }
  std::vector<double> program, plain, program_cpu, plain_cpu, program_main;
  for (int i = 0; i < runs; ++i) {
    auto a = program_run(file);
    auto b = plain_run(file);
    program.push_back(a.seconds);
    plain.push_back(b.seconds);
    program_cpu.push_back(a.cpu);
    plain_cpu.push_back(b.cpu);
    program_main.push_back(a.main_cpu);
    std::printf("run %d: program %.3f s (processor %.3f s, main thread %.3f s, the engine's threads %.3f s, %zu events in %zu calls), plain %.3f s (processor "
                "%.3f s, %zu reads)\n",
                i + 1, a.seconds, a.cpu, a.main_cpu, a.engine_cpu, a.pieces, a.batches, b.seconds, b.cpu, b.pieces);
  }
  std::filesystem::remove_all(dir);
  std::printf("200 MiB through a local terminal: program %.3f s, plain %.3f s, ratio %.2f; processor time of "
              "the reader's process: program %.3f s (main thread %.3f s), plain %.3f s, ratio %.2f\n",
              median(program), median(plain), median(program) / median(plain), median(program_cpu),
              median(program_main), median(plain_cpu), median(program_cpu) / median(plain_cpu));
  return 0;
}
