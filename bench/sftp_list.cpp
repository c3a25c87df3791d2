// Lists one remote folder over SFTP as the listing command does (names,
// attributes, the STATs of its links) and prints the seconds the listing took,
// counted from an open session. Used by bench/sftp-list.
//   bench_sftp_list HOST PORT USER KEY FOLDER
#include <chrono>
#include <cstdio>
#include <string>

#include "bench_support.hpp"
#include "sftp/connect.hpp"
#include "sftp/remote_ops.hpp"

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s HOST PORT USER KEY FOLDER\n", argv[0]);
    return 2;
  }
  auto t = bench::key_target(argv);
  try {
    auto o = sftp::open_target(t, sftp::Credentials{});
    auto start = std::chrono::steady_clock::now();
    auto entries = sftp::list_dir(*o.sftp, argv[5]);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %zu\n", s, entries.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
