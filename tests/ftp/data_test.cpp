// Data connections of uploads and downloads, plain and over TLS: an upload
// ends with close_notify so that the server keeps every byte; a download
// reads to the end.
#include <gtest/gtest.h>

#include <string>

#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"

namespace tarnel::test {
namespace {

using ftp::TlsMode;

std::string download(ftp::Connection& c, const std::string& path) {
  auto data = c.open_data("RETR " + path);
  std::string out;
  char buf[8192];
  while (std::size_t n = data->read(buf, sizeof buf)) out.append(buf, n);
  data.reset();
  c.complete_transfer();
  return out;
}

TEST(FtpData, UploadThenDownloadKeepsEveryByte) {
  std::string content;
  for (std::uint32_t i = 0; i < 300000; ++i) content += static_cast<char>((i * 7919u) % 251u);
  const struct {
    const char* what;
    std::string tls;
    TlsMode mode;
  } cases[] = {
      {"plain", "none", TlsMode::Aucun},
      {"TLS required", "signed", TlsMode::Verifie},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pyftpd::Options o;
    o.tls = c.tls;
    o.require = c.tls != "none";
    Pyftpd server(o);
    auto conn = ftp::ftp_open(server.settings(c.mode));
    {
      auto up = conn->open_data("STOR /up.bin");
      // One data connection at a time.
      try {
        conn->open_data("RETR /up.bin");
        ADD_FAILURE() << "a second data connection was opened";
      } catch (const ftp::ClientError& e) {
        EXPECT_EQ(std::string(e.what()), "Data connection is already open");
      }
      up->write(content);
      up->finish_upload();
    }
    conn->complete_transfer();
    EXPECT_EQ(read_file(server.root() / "up.bin"), content);
    EXPECT_EQ(download(*conn, "/up.bin"), content);
    EXPECT_TRUE(conn->noop());
  }
}

TEST(FtpData, StrictTlsServerDownload) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd server;
  write_file(server.root() / "readme.txt", "hello from the server\n");
  auto conn = ftp::ftp_open(server.settings());
  // Each data connection resumes the newest session: the server takes each
  // one once only.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(download(*conn, "/readme.txt"), "hello from the server\n");
}

}  // namespace
}  // namespace tarnel::test
