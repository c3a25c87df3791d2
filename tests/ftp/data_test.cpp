// Data connections of uploads and downloads, plain and over TLS: an upload
// ends with close_notify so that the server keeps every byte; a download
// reads to the end.
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// A port asked for ahead (a PASV sent with other commands) serves the next
// data connection, and only while no other command went since: the server
// may have given it up by then.
TEST(FtpData, APortAskedForAheadServesTheNextDataConnectionOnly) {
  Pyftpd server;
  write_file(server.root() / "f.txt", "content");
  auto conn = ftp::ftp_open(server.settings(TlsMode::Aucun));
  const struct {
    const char* what;
    bool noop_between;
    std::vector<std::string> logged;
  } cases[] = {
      {"at once", false, {"PASV", "RETR /f.txt"}},
      {"after another command", true, {"PASV", "NOOP", "PASV", "RETR /f.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto mark = server.commands().size();
    conn->send_lines({"PASV"});
    EXPECT_EQ(conn->passive_reply().code, 227);
    if (c.noop_between) EXPECT_TRUE(conn->noop());
    EXPECT_EQ(download(*conn, "/f.txt"), "content");
    auto all = server.commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark), all.end()), c.logged);
  }
}

}  // namespace
}  // namespace tarnel::test
