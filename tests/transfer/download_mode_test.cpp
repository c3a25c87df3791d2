// The permission bits of a download's new local file: the source's, less
// the umask, over SFTP (asyncssh) and FTP (pyftpdlib, whose LIST lines give
// the mode), for a transfer of a folder or of one file and for the local
// copy of an opened remote file; the temporary file that fills is never
// more open than that.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "apercu/local_copy.hpp"
#include "ftp_command_fixture.hpp"
#include "platform/folders.hpp"
#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace download_mode_test {

namespace sfs = std::filesystem;

mode_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::string octal(mode_t m) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(m));
  return buf;
}

// The process's umask while the object lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Source files of three modes in a folder "dir" under `root`.
void put_sources(const sfs::path& root) {
  sfs::create_directories(root / "dir");
  for (mode_t m : {0600, 0755, 0644}) {
    const auto p = root / "dir" / ("f" + octal(m).substr(1));
    write_file(p, "bytes of " + octal(m));
    ASSERT_EQ(::chmod(p.c_str(), m), 0);
  }
}

// Each umask gives the three files their source's bits less it; a file
// already there keeps its own bits.
TEST(DownloadMode, NewFilesTakeTheSourceBitsLessTheUmask) {
  Profile prof;
  Harness h;
  AsyncSshd sftp_server{{}};
  const std::uint32_t sftp_conn = connect_key(h, "a", sftp_server.port(), "u");
  Pyftpd ftp_server({.no_mlsd = true});
  put_ftp_client("f", ftp_server.port(), "aucun");
  const std::uint32_t ftp_conn = ftp_connect_ok(h, "f");
  put_sources(sftp_server.root());
  put_sources(ftp_server.root());

  struct Case {
    mode_t umask;
    mode_t f600, f755, f644;
  };
  const Case cases[] = {{022, 0600, 0755, 0644}, {027, 0600, 0750, 0640}, {077, 0600, 0700, 0600}};
  for (const auto& c : cases) {
    for (const std::string protocol : {"sftp", "ftp"}) {
      SCOPED_TRACE(protocol + " under umask " + octal(c.umask));
      const auto d = fresh_dir("download-mode");
      // A file there already keeps its bits.
      sfs::create_directory(d / "dir");
      write_file(d / "dir" / "f644", "older");
      ASSERT_EQ(::chmod((d / "dir" / "f644").c_str(), 0604), 0);
      Umask mask(c.umask);
      const std::uint32_t conn = protocol == "sftp" ? sftp_conn : ftp_conn;
      auto id = start_transfer(h, start_args(protocol, conn, false, Json::array({source("/dir", true)}), d.string()));
      auto end = wait_end(h, id);
      ASSERT_EQ(end["state"], "fini") << end.dump();
      EXPECT_EQ(octal(mode_of(d / "dir" / "f600")), octal(c.f600));
      EXPECT_EQ(octal(mode_of(d / "dir" / "f755")), octal(c.f755));
      EXPECT_EQ(octal(mode_of(d / "dir" / "f644")), "0604");
      EXPECT_EQ(read_file(d / "dir" / "f644"), "bytes of 0644");

      // One file on its own.
      id = start_transfer(h, start_args(protocol, conn, false, Json::array({source("/dir/f755", false)}), d.string()));
      end = wait_end(h, id);
      ASSERT_EQ(end["state"], "fini") << end.dump();
      EXPECT_EQ(octal(mode_of(d / "f755")), octal(c.f755));

      // The local copy of a remote file opened from the server.
      sfs::remove_all(folders::cache_dir() / "ouverts");
      const Emplacement where{protocol == "sftp" ? Emplacement::Kind::Sftp : Emplacement::Kind::Ftp, conn};
      for (const auto& [name, want] : {std::pair{"f600", c.f600}, std::pair{"f755", c.f755}}) {
        SCOPED_TRACE(std::string("opened ") + name);
        const auto copy = fetch_remote_local(h.app, where, "Serveur", std::string("/dir/") + name);
        EXPECT_EQ(octal(mode_of(copy)), octal(want));
      }
    }
  }
}

// While a private file comes down, its temporary file is private too, even
// under a umask that would leave a new file open to everyone.
TEST(DownloadMode, TheTemporaryFileIsNeverWider) {
  Profile prof;
  Harness h;
  AsyncSshd server{{}};
  const std::uint32_t conn = connect_key(h, "a", server.port(), "u");
  write_file(server.root() / "key", std::string(1 << 20, 'k'));
  ASSERT_EQ(::chmod((server.root() / "key").c_str(), 0600), 0);
  const auto d = fresh_dir("download-temp-mode");
  Umask mask(0);
  server.control("freeze-after 300000");
  auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source("/key", false)}), d.string()));
  ASSERT_TRUE(wait_bytes(h, id, 5));
  const auto filling = staged_left(d);
  ASSERT_EQ(filling.size(), 1u);
  EXPECT_EQ(octal(mode_of(d / filling[0])), "0600");
  server.control("thaw");
  auto end = wait_end(h, id);
  ASSERT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(octal(mode_of(d / "key")), "0600");
}

}  // namespace download_mode_test
