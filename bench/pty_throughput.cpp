// Time to show 200 MiB that `cat` writes in a local terminal: from pty_spawn
// to "pty-exit", through the reader thread, base64, the event queue and a
// sink that decodes every "pty-data". The yardstick is a plain C loop that
// reads the same kind of pseudo-terminal with a buffer of the same size.
// Runs alternate; prints each time and the ratio of the medians
// (program/plain, lower is better).
#include <glib.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "lib/app.hpp"
#include "lib/base64.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_thread.hpp"
#include "platform/pty.hpp"
#include "bench_support.hpp"

using namespace tarnel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kSize = 200u << 20;

struct DecodingShell : bench::NullShell {
  std::size_t bytes = 0;
  bool exited = false;
  void deliver_event(const std::string& name, const std::string& payload) override {
    if (name == "pty-exit") {
      exited = true;
      return;
    }
    if (name != "pty-data") return;
    auto j = Json::parse(payload);
    auto data = base64::decode_strict(j["data"].get<std::string>());
    if (!data) {
      std::fprintf(stderr, "bad base64\n");
      std::exit(1);
    }
    bytes += data->size();
  }
};

struct Sink : ReplySink {
  void resolve(const std::string&) override {}
  void resolve_bytes(std::vector<std::uint8_t>) override {}
  void reject(const std::string& e) override {
    std::fprintf(stderr, "pty_spawn: %s\n", e.c_str());
    std::exit(1);
  }
};

double program_run(const std::string& file) {
  DecodingShell shell;
  App app(shell);
  assemble(app);
  Json args = Json::object();
  args["cols"] = 80u;
  args["rows"] = 24u;
  args["cwd"] = nullptr;
  args["program"] = "cat";
  args["args"] = Json::array({file});
  auto start = Clock::now();
  dispatch_command(app, "pty_spawn", args, WindowRef{}, std::make_unique<Sink>());
  while (!shell.exited) g_main_context_iteration(nullptr, TRUE);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (shell.bytes != kSize) {
    std::fprintf(stderr, "program run: %zu bytes\n", shell.bytes);
    std::exit(1);
  }
  return s;
}

double plain_run(const std::string& file) {
  platform::PtySpawn spawn;
  spawn.program = "cat";
  spawn.argv = {"cat", file};
  for (char** e = environ; *e; ++e) spawn.env.emplace_back(*e);
  auto start = Clock::now();
  auto p = platform::spawn_in_pty(spawn);
  std::vector<char> buf(16384);
  std::size_t total = 0;
  for (;;) {
    pollfd pfd{p.master, POLLIN, 0};
    poll(&pfd, 1, -1);
    auto n = read(p.master, buf.data(), buf.size());
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  waitpid(p.pid, nullptr, 0);
  close(p.master);
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (total != kSize) {
    std::fprintf(stderr, "plain run: %zu bytes\n", total);
    std::exit(1);
  }
  return s;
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
  std::vector<double> program, plain;
  for (int i = 0; i < runs; ++i) {
    program.push_back(program_run(file));
    plain.push_back(plain_run(file));
    std::printf("run %d: program %.3f s, plain %.3f s\n", i + 1, program.back(), plain.back());
  }
  std::filesystem::remove_all(dir);
  std::printf("200 MiB through a local terminal: program %.3f s, plain %.3f s, ratio %.2f\n", median(program),
              median(plain), median(program) / median(plain));
  return 0;
}
