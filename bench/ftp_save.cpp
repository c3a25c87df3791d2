// Saves one small file over FTP the way the editor does (ftp_write) on a
// connection of its own, SAVES times, and prints the seconds of each save
// on one line, the first save of the connection first. Used by
// bench/ftp-save.
//   bench_ftp_save HOST PORT USER PASSWORD REMOTE SAVES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER PASSWORD REMOTE SAVES\n", argv[0]);
    return 2;
  }
  auto session = std::make_shared<FtpSession>();
  session->settings.host = argv[1];
  session->settings.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  session->settings.user = argv[3];
  session->settings.password = argv[4];
  session->settings.tls = ftp::TlsMode::Aucun;
  const std::string remote = argv[5];
  const int saves = std::atoi(argv[6]);
  try {
    // Connected first, as an open connection is when the editor saves.
    ftp::ftp_root(*session, "");
    for (int i = 0; i < saves; ++i) {
      const std::string text = "saved " + std::to_string(i) + "\n";
      const auto start = std::chrono::steady_clock::now();
      ftp::ftp_write(*session, remote, text, std::nullopt);
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s%.4f", i ? " " : "", secs);
    }
    std::printf("\n");
    ftp::ftp_close(*session);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
