// Copies one file over FTPS with the program's transfer copy steps (the
// steps a transfer's job runs, on a connection of its own) and prints the
// seconds the copy took. A download first asks the file's size, as a
// transfer's walk does (not timed), and copies against it. Used by
// bench/ftp-throughput. "putdir" uploads a local folder into the remote one
// as a transfer's job does (MKD for each folder, the files in plan order,
// each told whether another file follows, on one connection) and prints the
// seconds from the connection's opening on.
//   bench_ftp_throughput HOST PORT USER get|put|putdir REMOTE LOCAL
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "ftp/ftps.hpp"
#include "ftp/transfer_ops.hpp"
#include "transfert/plan.hpp"

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER get|put REMOTE LOCAL\n", argv[0]);
    return 2;
  }
  ftp::FtpSettings s;
  s.host = argv[1];
  s.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  s.user = argv[3];
  s.tls = ftp::TlsMode::SansVerif;  // the bench's own throw-away certificate
  std::string dir = argv[4];
  try {
    if (dir == "putdir") {
      auto start = std::chrono::steady_clock::now();
      auto c = ftp::ftp_open(s);
      TransferControl control;
      ftp::FtpUploads uploads;
      const auto plan = transfer_plan_local({{argv[6], true}}, argv[5]);
      for (std::size_t i = 0; i < plan.size(); ++i) {
        const auto& item = plan[i];
        if (item.is_dir) {
          ftp::ftp_mkdir_transfer(*c, item.destination, &uploads);
          continue;
        }
        uploads.next_file_follows = i + 1 < plan.size() && !plan[i + 1].is_dir;
        ftp::ftp_upload_file(*c, item.source, item.destination, control, &uploads);
      }
      c->quit();
      std::printf("%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      return 0;
    }
    auto c = ftp::ftp_open(s);
    TransferControl control;
    std::optional<std::uint64_t> announced;
    if (dir == "get") announced = ftp::ftp_walk_remote(*c, argv[5], false, control).at(0).announced();
    auto start = std::chrono::steady_clock::now();
    if (dir == "get") ftp::ftp_download_file(*c, argv[5], argv[6], control, announced);
    else ftp::ftp_upload_file(*c, argv[6], argv[5], control);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    c->quit();
    std::printf("%.3f\n", secs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
