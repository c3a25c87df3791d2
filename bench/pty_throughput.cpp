// Time to show 200 MiB that `cat` writes in a local terminal: from pty_spawn
// to "pty-exit", through the reader thread, base64, the event queue and a
// sink that does the page's own work for every "pty-data": JSON.parse of the
// payload's text and the page's base64 decoder (assets/js/terminal/base64.js),
// run in the page's engine (JavaScriptCore). The yardstick is a plain C loop that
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
#include <memory>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_thread.hpp"
#include "platform/pty.hpp"
#include "bench_support.hpp"

using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 200u << 20;

// The page's terminal decoder, loaded as a script (its one `export` dropped).
std::string page_decoder() {
  std::ifstream in(std::string(TARNEL_BENCH_DIR) + "/../assets/js/terminal/base64.js", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto at = text.find("export function decodeBase64");
  if (at == std::string::npos) {
    std::fprintf(stderr, "no decodeBase64 in assets/js/terminal/base64.js\n");
    std::exit(1);
  }
  text.erase(at, 7);
  return text;
}

// Does per event what the page does with it: the bridge parses the payload's
// text and the terminal decodes its `data`; what it has taken is acknowledged
// in the page's steps (assets/js/terminal/terminal.js, ACK_STEP), without
// which the core stops reading at its bound.
struct DecodingShell : bench::NullShell {
  static constexpr std::size_t kAckStep = 16384;
  App* app = nullptr;
  std::size_t untold = 0;
  JSCContext* js = jsc_context_new();
  JSCValue* take = nullptr;
  bool exited = false;
  std::size_t events = 0;  // "pty-data" events, each one call into the page's engine
  DecodingShell() {
    auto script = page_decoder() +
                  "\nvar received = 0;\n"
                  "function take(text) {\n"
                  "  const payload = JSON.parse(text);\n"
                  "  const n = decodeBase64(String(payload.data ?? '')).length;\n"
                  "  received += n;\n"
                  "  return [payload.id, n];\n"
                  "}\n";
    g_object_unref(jsc_context_evaluate(js, script.c_str(), static_cast<gssize>(script.size())));
    check();
    take = jsc_context_get_value(js, "take");
  }
  ~DecodingShell() override {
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
  void deliver_event(const std::string& name, const std::string& payload) override {
    if (name == "pty-exit") {
      exited = true;
      return;
    }
    if (name != "pty-data") return;
    ++events;
    GBytes* bytes = g_bytes_new_static(payload.data(), payload.size());
    JSCValue* text = jsc_value_new_string_from_bytes(js, bytes);
    g_bytes_unref(bytes);
    JSCValue* r = jsc_value_function_call(take, JSC_TYPE_VALUE, text, G_TYPE_NONE);
    check();
    JSCValue* id = jsc_value_object_get_property_at_index(r, 0);
    JSCValue* n = jsc_value_object_get_property_at_index(r, 1);
    untold += static_cast<std::size_t>(jsc_value_to_double(n));
    if (untold >= kAckStep) acknowledge(static_cast<std::uint32_t>(jsc_value_to_double(id)));
    g_object_unref(id);
    g_object_unref(n);
    g_object_unref(r);
    g_object_unref(text);
  }
  void acknowledge(std::uint32_t id);
};

struct Sink : ReplySink {
  void resolve(const std::string&) override {}
  void resolve_bytes(std::vector<std::uint8_t>) override {}
  void reject(const std::string& e) override {
    std::fprintf(stderr, "pty_spawn: %s\n", e.c_str());
    std::exit(1);
  }
};

void DecodingShell::acknowledge(std::uint32_t id) {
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

struct Run {
  double seconds;
  double cpu;
  std::size_t pieces = 0;  // events of the program, reads of the plain reader
  // Of the program's processor time, the main thread's: the events' way to
  // the page and the page's own work on them (the rest is mostly the
  // reader thread's).
  double main_cpu = 0;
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
  auto start = Clock::now();
  dispatch_command(app, "pty_spawn", args, WindowRef{}, std::make_unique<Sink>());
  while (!shell.exited) g_main_context_iteration(nullptr, TRUE);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  cpu = cpu_seconds() - cpu;
  main_cpu = cpu_seconds(RUSAGE_THREAD) - main_cpu;
  if (shell.bytes() != kSize) {
    std::fprintf(stderr, "program run: %zu bytes\n", shell.bytes());
    std::exit(1);
  }
  return {s, cpu, shell.events, main_cpu};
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
    std::printf("run %d: program %.3f s (processor %.3f s, main thread %.3f s, %zu events), plain %.3f s (processor "
                "%.3f s, %zu reads)\n",
                i + 1, a.seconds, a.cpu, a.main_cpu, a.pieces, b.seconds, b.cpu, b.pieces);
  }
  std::filesystem::remove_all(dir);
  std::printf("200 MiB through a local terminal: program %.3f s, plain %.3f s, ratio %.2f; processor time of "
              "the reader's process: program %.3f s (main thread %.3f s), plain %.3f s, ratio %.2f\n",
              median(program), median(plain), median(program) / median(plain), median(program_cpu),
              median(program_main), median(plain_cpu), median(program_cpu) / median(plain_cpu));
  return 0;
}
