// What the core's listing of a big local folder costs, step by step: a
// temporary folder of N empty files (100,000 unless given), listed by
// list_dir's body. Prints, as medians of 7 runs with the machine's load, the
// reading of the folder (names and kinds, sorted: list_local_dir), the JSON
// text of the listing (entries_json_text) and its whole cut into runs
// (json_array_runs, as the test host sends them; the window cuts each run
// only when the page takes it).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "fs/local.hpp"
#include "fs/records.hpp"
#include "lib/json_runs.hpp"

using namespace tarnel;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  long entries = argc > 1 ? std::atol(argv[1]) : 100000;
  char tmpl[] = "/tmp/tarnel-bench-list-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string dir = tmpl;
  for (long i = 0; i < entries; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/f%06ld.txt", i);
    int fd = ::open((dir + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    ::close(fd);
  }
  std::vector<double> read, json, runs;
  std::size_t bytes = 0, count = 0;
  for (int run = 0; run < 7; ++run) {
    auto t = std::chrono::steady_clock::now();
    auto list = fs::list_local_dir(dir);
    read.push_back(since(t));
    t = std::chrono::steady_clock::now();
    auto text = fs::entries_json_text(list);
    json.push_back(since(t));
    t = std::chrono::steady_clock::now();
    count = json_array_runs(text, 256 * 1024).size();
    runs.push_back(since(t));
    bytes = text.size();
  }
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("local folder of %ld entries (medians of 7; load %.2f %.2f %.2f; %ld processors)\n", entries, load[0],
              load[1], load[2], ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("  read, kinds and sort %.1f ms; JSON text %.1f ms (%.1f MB); cut in %zu runs %.1f ms\n",
              bench::median(read), bench::median(json), static_cast<double>(bytes) / 1e6, count,
              bench::median(runs));
  std::filesystem::remove_all(dir);
  return 0;
}
