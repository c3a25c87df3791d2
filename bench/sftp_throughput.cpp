// Copies one file over SFTP with the program's transfer steps and prints the
// seconds the copy took and the processor seconds (user and system, every
// thread) it cost. Used by bench/sftp-throughput.
//   bench_sftp_throughput HOST PORT USER KEY get|put REMOTE LOCAL
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "sftp/connect.hpp"
#include "sftp/transfer_steps.hpp"

namespace {

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT USER KEY get|put REMOTE LOCAL\n", argv[0]);
    return 2;
  }
  auto t = bench::key_target(argv);
  std::string dir = argv[5];
  try {
    auto o = sftp::open_target(t, sftp::Credentials{});
    TransferControl c;
    auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_seconds();
    // A long download reads its second half on a connection of its own, as
    // the program's downloads do.
    sftp::ExtraSession extra = [t] { return sftp::open_target(t, sftp::Credentials{}).sftp; };
    if (dir == "get") sftp::download_file(*o.sftp, argv[6], argv[7], c, extra);
    else sftp::upload_file(*o.sftp, argv[7], argv[6], c);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f %.3f\n", s, cpu_seconds() - cpu_start);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
