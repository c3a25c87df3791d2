// A file others may not read stays out of their reach while it is saved over
// FTP: another user of the server's machine who opens every file the moment
// it appears in the folder, or in any folder made there that it may enter,
// never reads a byte of what is saved. The server runs as root and as an
// ordinary login.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ftp/file_ops.hpp"
#include "ftp_peers.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace private_save_test {

namespace sfs = std::filesystem;

constexpr uid_t kLogin = 4242;   // the server's ordinary login
constexpr uid_t kReader = 4343;  // another user of the same machine

std::vector<std::string> as_user(uid_t uid, std::vector<std::string> argv) {
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid", std::to_string(uid), "--regid", std::to_string(uid),
                                   "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

sfs::path peer_script(const char* name) { return sfs::path(TARNEL_SOURCE_DIR) / "tests" / "ftp" / "peers" / name; }

TEST(FtpPrivateSave, AnotherUserNeverReadsAPrivateFileWhileItIsSaved) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs processes as other users";
  // The folders down to the server's may be entered by everyone.
  ASSERT_EQ(::chmod(temp_root().c_str(), 0755), 0);
  const std::string marker = "private-" + std::to_string(::getpid()) + "-";
  int run = 0;
  for (bool ordinary_login : {false, true}) {
    SCOPED_TRACE(ordinary_login ? "an ordinary login" : "root");
    const auto dir = fresh_dir("private-save-" + std::to_string(++run));
    const auto root = dir / "root";
    sfs::create_directories(root);
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    const uid_t owner = ordinary_login ? kLogin : 0;
    ASSERT_EQ(::chown(root.c_str(), owner, owner), 0);
    write_file(root / "f.txt", marker + "old\n");
    ASSERT_EQ(::chmod((root / "f.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chown((root / "f.txt").c_str(), owner, owner), 0);

    std::vector<std::string> server = {"/usr/bin/python3", peer_script("ftpd.py").string(), "--root", root.string()};
    if (ordinary_login) server = as_user(kLogin, server);
    Child ftpd(server, {{"HOME", "/"}}, true);
    const auto port = static_cast<std::uint16_t>(std::atoi(ftpd.read_line(60000).c_str()));
    ASSERT_NE(port, 0) << "the server did not start";
    Child reader(as_user(kReader, {"/usr/bin/python3", peer_script("watch_reader.py").string(), root.string(), marker}),
                 {{"HOME", "/"}}, true);
    ASSERT_EQ(reader.read_line(30000), "ready");
    // A file everyone may read, made while the reader watches: it must open
    // it, or its count of the saved text's files tells nothing.
    write_file(root / "open-to-all.txt", "no saved text\n");
    ASSERT_EQ(::chmod((root / "open-to-all.txt").c_str(), 0644), 0);

    auto session = session_for(loopback_settings(port, "bob", "pw-bob", ftp::TlsMode::Aucun));
    std::string content;
    for (int i = 0; i < 50; ++i) {
      content.clear();
      while (content.size() < 256 * 1024) content += marker + std::to_string(i) + " of the saved text\n";
      ftp::ftp_write(*session, "/f.txt", content, std::nullopt);
    }
    ftp::ftp_close(*session);
    reader.send_line("end");
    std::istringstream told(reader.read_line(60000));
    int leaks = -1, opened = -1;
    told >> leaks >> opened;
    EXPECT_EQ(leaks, 0) << "files read with the saved text, of " << opened << " opened";
    EXPECT_GT(opened, 0) << "the reader opened nothing, not even the file open to all";
    EXPECT_EQ(read_file(root / "f.txt"), content);
    struct stat st {};
    ASSERT_EQ(::stat((root / "f.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, owner);
  }
}

}  // namespace private_save_test
}  // namespace tarnel::test
