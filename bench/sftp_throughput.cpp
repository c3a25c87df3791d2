// Copies one file over SFTP with the program's transfer steps and prints the
// seconds the copy took. Used by bench/sftp-throughput.
//   bench_sftp_throughput HOST PORT USER KEY get|put REMOTE LOCAL
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.hpp"
#include "sftp/connect.hpp"
#include "sftp/transfer_steps.hpp"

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
    // A long download reads its second half on a connection of its own, as
    // the program's downloads do.
    sftp::ExtraSession extra = [t] { return sftp::open_target(t, sftp::Credentials{}).sftp; };
    if (dir == "get") sftp::download_file(*o.sftp, argv[6], argv[7], c, extra);
    else sftp::upload_file(*o.sftp, argv[7], argv[6], c);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.3f\n", s);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
