// Time of search_files on a generated tree of 100,000 files, against ripgrep
// with the same walk rules and case mode, for one literal and one regular
// pattern with fewer than 1000 hits each. Prints the medians of 5 runs and
// the ratios (lower is better).
#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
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
namespace fs = std::filesystem;

namespace {

struct Sink : ReplySink {
  bool* done;
  std::size_t* hits;
  Sink(bool* d, std::size_t* h) : done(d), hits(h) {}
  void resolve(const std::string& json) override {
    *done = true;
    *hits = Json::parse(json).size();
  }
  void resolve_bytes(std::vector<std::uint8_t>) override { *done = true; }
  void reject(const std::string& e) override {
    std::fprintf(stderr, "search_files: %s\n", e.c_str());
    std::exit(1);
  }
};

const char* kWords[] = {"alpha", "beta",   "gamma", "delta", "return", "const",  "while",   "struct",
                        "value", "buffer", "index", "count", "string", "vector", "include", "namespace",
                        "{",     "}",      "(",     ")",     ";",      "=",      "+",       "if"};

// The tree: 100 folders of 1000 files below "src", text of 200 B to 64 KiB,
// one file in 20 binary; "build" and "node_modules" hold files that must
// not be searched (a .gitignore and the name rule); rare words give the hits.
void make_tree(const fs::path& root) {
  std::mt19937 rng(42);
  std::system(("git init -q '" + root.string() + "'").c_str());
  std::ofstream(root / ".gitignore") << "build/\n*.log\n";
  auto text = [&](std::size_t size, std::size_t file) {
    std::string s;
    std::size_t line_len = 0;
    while (s.size() < size) {
      s += kWords[rng() % std::size(kWords)];
      line_len += 8;
      if (line_len > 60 + rng() % 40) {
        s += '\n';
        line_len = 0;
      } else {
        s += ' ';
      }
    }
    if (file % 331 == 7) s += "\n// Zebracorn marker\n";
    if (file % 257 == 3) s += "\nquux_" + std::to_string(100 + file % 900) + "x = 1;\n";
    return s;
  };
  std::size_t file = 0;
  auto write_many = [&](const fs::path& dir, int folders, int per) {
    for (int f = 0; f < folders; ++f) {
      fs::path sub = dir / ("d" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < per; ++i, ++file) {
        std::size_t size = 200 + (rng() % 100 < 90 ? rng() % 8000 : rng() % 65536);
        std::ofstream out(sub / ("f" + std::to_string(i) + (file % 20 == 0 ? ".bin" : ".c")), std::ios::binary);
        if (file % 20 == 0) {
          std::string bin(size, '\0');
          for (auto& c : bin) c = static_cast<char>(rng());
          out << bin;
        } else {
          out << text(size, file);
        }
      }
    }
  };
  write_many(root / "src", 90, 1000);
  write_many(root / "build", 5, 1000);
  write_many(root / "node_modules", 5, 1000);
  std::ofstream(root / "src/trace.log") << "Zebracorn quux_123x\n";
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// One ripgrep run, its output read through a pipe as the program's hits are
// collected (written to /dev/null it may take shortcuts). Answers the number
// of output lines.
std::size_t run_rg(const std::string& root, const std::string& flags, const std::string& pattern) {
  std::string cmd = "rg -n --no-heading --hidden --no-follow --one-file-system -g '!.git' -g '!node_modules' " +
                    flags + " -e '" + pattern + "' '" + root + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::size_t lines = 0;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) lines += std::count(buf, buf + n, '\n');
  ::pclose(p);
  return lines;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tarnel-bench-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  // Neither program reads the user's own git configuration.
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
  fs::path root = dir / "tree";
  std::printf("making 100,000 files in %s ...\n", root.c_str());
  make_tree(root);

  main_thread::adopt();
  NullShell shell;
  App app(shell);
  assemble(app);

  struct Pattern {
    const char* label;
    const char* text;
    bool regex;
    const char* rg_flags;  // the same case mode: lower-case patterns ignore case
  };
  const Pattern patterns[] = {{"literal", "zebracorn", false, "-F -i"}, {"regex", "quux_[0-9]{3}x", true, "-i"}};
  int status = 0;
  for (const auto& p : patterns) {
    auto search = [&] {
      bool done = false;
      std::size_t hits = 0;
      dispatch_command(app, "search_files",
                       Json{{"protocol", "local"}, {"conn", nullptr}, {"root", root.string()},
                            {"pattern", p.text}, {"regex", p.regex}},
                       WindowRef{}, std::make_unique<Sink>(&done, &hits));
      while (!done) g_main_context_iteration(nullptr, TRUE);
      return hits;
    };
    // Warm the cache.
    std::size_t ours = search();
    std::size_t theirs = run_rg(root, p.rg_flags, p.text);
    std::vector<double> t_ours, t_rg;
    for (int run = 0; run < 5; ++run) {
      auto t0 = Clock::now();
      search();
      t_ours.push_back(ms_since(t0));
      t0 = Clock::now();
      run_rg(root, p.rg_flags, p.text);
      t_rg.push_back(ms_since(t0));
    }
    double a = median(t_ours), b = median(t_rg);
    std::printf("%s \"%s\": search_files %.1f ms (%zu hits), rg %.1f ms (%zu lines); ratio %.2f (target <= 1.5)\n",
                p.label, p.text, a, ours, b, theirs, a / b);
    if (ours != theirs) {
      std::printf("  hit counts differ\n");
      status = 1;
    }
  }
  fs::remove_all(dir);
  return status;
}
