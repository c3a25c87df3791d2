// Time of read_file on a 20 MiB UTF-8 file, against reading the same file and
// checking it as UTF-8 with a plain loop. Prints the ratio (lower is better).
// With a path argument, times that file instead of a generated one.
#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "app/setup.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_thread.hpp"

using namespace tarnel;
using Clock = std::chrono::steady_clock;
using bench::median;
using bench::NullShell;

namespace {

// Records that the reply came and the size of its JSON text; a rejected read prints the error and
// ends the process with status 1, so no run is ever timed on a failed read.
struct Sink : ReplySink {
  bool* done;
  std::size_t* size;
  Sink(bool* d, std::size_t* s) : done(d), size(s) {}
  void resolve(const std::string& json) override { *done = true; *size = json.size(); }
  void resolve_bytes(std::vector<std::uint8_t>) override { *done = true; }
  void reject(const std::string& e) override {
    std::fprintf(stderr, "read_file: %s\n", e.c_str());
    std::exit(1);
  }
};

// The baseline: read, then validate UTF-8 byte by byte.
bool plain_read_and_validate(const std::string& path) {
  // The buffer is sized from the file's size before opening, so a short read (the file shrank, or
  // it could not be opened) returns false rather than validating stale zero bytes.
  std::string s(std::filesystem::file_size(path), '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f || std::fread(s.data(), 1, s.size(), f) != s.size()) return false;
  std::fclose(f);
  std::size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = s[i];
    // The lead byte's top bits give the sequence length: 0xC3 (as in ü) shifted by 5 is 6, so 2
    // bytes; 0xE2 (the em dash) shifted by 4 is 14, so 3; a stray continuation byte 0x80 to 0xBF
    // matches no pattern and gets 0.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Also rejects a multi-byte sequence cut off by the end of the file.
    if (!len || i + len > n) return false;
    for (int k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, path;
  if (argc > 1) {
    path = argv[1];
  } else {
    char tmpl[] = "/tmp/tarnel-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    path = dir + "/large.txt";
    std::ofstream out(path, std::ios::binary);
    const std::string line = "Grüße aus Zürich — une ligne de texte avec des accents é à ç\n";
    // Only whole lines are written, so the file stays at most 4096 bytes under 20 MiB.
    std::size_t total = 0, limit = 20 * 1024 * 1024 - 4096;
    while (total + line.size() <= limit) {
      out << line;
      total += line.size();
    }
  }
  // The command's reply comes back through this thread's main loop, which the wait after the
  // dispatch turns until the sink is done.
  main_thread::adopt();
  NullShell shell;
  App app(shell);
  assemble(app);

  std::vector<double> cmd, base;
  for (int run = 0; run < 15; ++run) {
    auto t0 = Clock::now();
    bool done = false;
    std::size_t size = 0;
    dispatch_command(app, "read_file", Json{{"path", path}}, WindowRef{},
                     std::make_unique<Sink>(&done, &size));
    while (!done) g_main_context_iteration(nullptr, TRUE);
    cmd.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    t0 = Clock::now();
    if (!plain_read_and_validate(path)) return 1;
    base.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // With 15 runs the median is the eighth smallest time (index 7 after the sort).
  double c = median(cmd), b = median(base);
  std::printf("read_file %.1f MiB: %.1f ms (median of 15)\n",
              static_cast<double>(std::filesystem::file_size(path)) / (1024 * 1024), c);
  std::printf("read + UTF-8 loop: %.1f ms (median of 15)\n", b);
  std::printf("ratio read_file / baseline: %.2f (target <= 2)\n", c / b);
  // Only a generated folder is removed; a file given on the command line is left in place.
  if (!dir.empty()) std::filesystem::remove_all(dir);
  return 0;
}
