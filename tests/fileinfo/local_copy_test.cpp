// Local copies of remote files: where a copy goes, what it holds, and what
// is never written, against OpenSSH's sshd and pyftpdlib.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <random>

#include "apercu/local_copy.hpp"
#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "platform/folders.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

using K = Emplacement::Kind;

// Gives the same n bytes for the same seed, each byte being the low eight bits of one generator
// output.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// The error text of a fetch, or "" when it succeeded.
std::string fetch_error(App& app, Emplacement where, const std::string& label, const std::string& path) {
  // Only CommandError is turned into text; any other exception still fails the test.
  try {
    fetch_remote_local(app, where, label, path);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

// Reads the process's high-water resident size, in KiB on Linux; it never goes down, so a
// difference measures how far the peak rose.
long peak_rss_kib() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(LocalCopy, PathOfACopy) {
  const sfs::path cache = "/c";
  struct Case {
    std::string label, remote;
    std::string copy;  // empty: "Chemin invalide"
  };
  // Each label character outside letters, digits, '.' and '-' becomes '_' ("Mon serveur (prod)"
  // gives "Mon_serveur__prod_"), a label of "." or ".." becomes "_", and an empty label adds no
  // folder; the remote path loses repeated slashes, "." segments and its leading '/', and each
  // case here with a ".." segment, an empty result or a NUL byte is refused.
  const Case cases[] = {
      {"Mon serveur (prod)", "/home/u/notes.txt", "/c/ouverts/Mon_serveur__prod_/home/u/notes.txt"},
      {"Mon serveur", "/var/www/site/index.php", "/c/ouverts/Mon_serveur/var/www/site/index.php"},
      {"", "/a.txt", "/c/ouverts/a.txt"},
      {"..", "/x", "/c/ouverts/_/x"},
      {".", "/x", "/c/ouverts/_/x"},
      {"...", "/x", "/c/ouverts/.../x"},
      {"a/b", "/x", "/c/ouverts/a_b/x"},
      {"a/b c", "/x", "/c/ouverts/a_b_c/x"},
      {"Café-2.0", "/x", "/c/ouverts/Café-2.0/x"},
      {"h:t", "/x", "/c/ouverts/h_t/x"},
      {"C:\\srv", "/x", "/c/ouverts/C__srv/x"},
      {"S", "//srv/./www//i.php", "/c/ouverts/S/srv/www/i.php"},
      {"S", "rel/f", "/c/ouverts/S/rel/f"},
      {"S", "/-rf", "/c/ouverts/S/-rf"},
      {"S", "/\\..\\x", "/c/ouverts/S/\\..\\x"},
      {"S", "/a/../../x", ""},
      {"S", "/a/..", ""},
      {"S", "../x", ""},
      {"S", "/", ""},
      {"S", "", ""},
      {"S", "/./", ""},
      {"S", std::string("/a\0b", 4), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.remote);
    if (c.copy.empty()) {
      try {
        local_copy_path(cache, c.label, c.remote);
        ADD_FAILURE() << "accepted";
      } catch (const CommandError& e) {
        EXPECT_STREQ(e.what(), "Chemin invalide");
      }
    } else {
      EXPECT_EQ(local_copy_path(cache, c.label, c.remote).string(), c.copy);
    }
  }
}

// Local locations are returned as given, relative ones included, and the cache's copies folder is
// not created.
TEST(LocalCopy, LocalPathsAreNotCopied) {
  Harness h;
  auto dir = fresh_dir("local-copy-local");
  write_file(dir / "a.txt", "x");
  EXPECT_EQ(fetch_remote_local(h.app, {K::Local, 0}, "local", (dir / "a.txt").string()), dir / "a.txt");
  EXPECT_EQ(fetch_remote_local(h.app, {K::Local, 0}, "local", "relatif/b.txt"), "relatif/b.txt");
  EXPECT_FALSE(sfs::exists(folders::cache_dir() / "ouverts"));
}

// Members are built in declaration order, so the sshd is running before the harness, and the
// harness is destroyed before it.
class CopyOverSftp : public ::testing::Test {
 protected:
  void SetUp() override { conn = connect_key(h, "k", d.port(), d.user(), "Mon serveur (prod)"); }
  Sshd d;
  Profile prof;
  Harness h;
  std::uint32_t conn = 0;
};

TEST_F(CopyOverSftp, CopiedWholeAndOverwritten) {
  const auto remote = (d.root() / "notes.bin").string();
  // Several copy steps and a piece of one more.
  const auto first = random_bytes(3 * 262144 + 17, 1);
  write_file(remote, first);
  const auto copy = fetch_remote_local(h.app, {K::Sftp, conn}, "Mon serveur (prod)", remote);
  // substr(1) drops the remote path's leading '/', so the absolute path nests under the label's
  // folder.
  EXPECT_EQ(copy, folders::cache_dir() / "ouverts" / "Mon_serveur__prod_" / remote.substr(1));
  EXPECT_EQ(read_file(copy), first);

  // The second fetch replaces the copy completely: the earlier, longer content does not remain
  // past "shorter".
  write_file(remote, "shorter");
  EXPECT_EQ(fetch_remote_local(h.app, {K::Sftp, conn}, "Mon serveur (prod)", remote), copy);
  EXPECT_EQ(read_file(copy), "shorter");

  // A file that vanished: the server's text, and no copy.
  const auto gone = (d.root() / "gone.txt").string();
  // Only the presence of an error is checked, since its text comes from the server.
  EXPECT_NE(fetch_error(h.app, {K::Sftp, conn}, "Mon serveur (prod)", gone), "");
  EXPECT_FALSE(sfs::exists(local_copy_path(folders::cache_dir(), "Mon serveur (prod)", gone)));

  // Hostile paths and labels write nothing outside their folder.
  EXPECT_EQ(fetch_error(h.app, {K::Sftp, conn}, "S", "/a/../../x"), "Chemin invalide");
  write_file(d.root() / "x", "x");
  // A ".." label is written as "_", so the copy stays inside the copies folder.
  EXPECT_EQ(fetch_remote_local(h.app, {K::Sftp, conn}, "..", (d.root() / "x").string()),
            folders::cache_dir() / "ouverts" / "_" / d.root().relative_path() / "x");
  // With an empty label the remote path starts directly under the copies folder, which is why its
  // first component appears among the top-level entries below.
  EXPECT_EQ(fetch_remote_local(h.app, {K::Sftp, conn}, "", (d.root() / "x").string()),
            folders::cache_dir() / "ouverts" / d.root().relative_path() / "x");
  write_file(d.root() / "-x", "dash");
  EXPECT_EQ(read_file(fetch_remote_local(h.app, {K::Sftp, conn}, "a/b", (d.root() / "-x").string())), "dash");
  std::vector<std::string> top;
  for (const auto& e : sfs::directory_iterator(folders::cache_dir() / "ouverts")) top.push_back(e.path().filename());
  // Exactly four top-level folders: one per label used above plus the empty label's path; nothing
  // for "Z" or the refused path.
  std::vector<std::string> expected = {"Mon_serveur__prod_", "_", "a_b", d.root().relative_path().begin()->string()};
  std::sort(top.begin(), top.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(top, expected);

  // An unknown connection is refused before any folder is created for its label.
  EXPECT_EQ(fetch_error(h.app, {K::Sftp, conn + 100}, "Z", remote), "Connexion fermée");
  EXPECT_FALSE(sfs::exists(folders::cache_dir() / "ouverts" / "Z"));
}

// A large file goes to disk as it arrives: the process never holds it whole.
TEST_F(CopyOverSftp, LargeFileIsStreamed) {
  const auto remote = (d.root() / "big.bin").string();
  // 64 << 20 is 67108864 bytes; the allowed growth of 24 MiB is well under that.
  const std::size_t size = 64u << 20;
  write_file(remote, random_bytes(size, 2));
  const long before = peak_rss_kib();
  const auto copy = fetch_remote_local(h.app, {K::Sftp, conn}, "Mon serveur (prod)", remote);
  // The peak is read before the copy and the remote file are read back, since those reads load
  // each whole file into memory.
  const long grown = peak_rss_kib() - before;
  EXPECT_EQ(sfs::file_size(copy), size);
  EXPECT_EQ(read_file(copy), read_file(remote));
  EXPECT_LT(grown, 24 * 1024) << "KiB";
}

// Plain FTP with no TLS; the server member is built before the harness that connects to it in
// SetUp.
class CopyOverFtp : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings(ftp::TlsMode::Aucun)));
  }
  Pyftpd server;
  Harness h;
  std::uint32_t conn = 0;
};

TEST_F(CopyOverFtp, CopiedWholeAndOverwritten) {
  sfs::create_directories(server.root() / "www");
  // Two full 262144-byte steps plus 5 bytes, so the last step is partial.
  const auto first = random_bytes(2 * 262144 + 5, 3);
  write_file(server.root() / "www" / "index.php", first);
  const auto copy = fetch_remote_local(h.app, {K::Ftp, conn}, "Site FTP", "/www/index.php");
  EXPECT_EQ(copy, folders::cache_dir() / "ouverts" / "Site_FTP" / "www" / "index.php");
  EXPECT_EQ(read_file(copy), first);

  write_file(server.root() / "www" / "index.php", "<?php");
  fetch_remote_local(h.app, {K::Ftp, conn}, "Site FTP", "/www/index.php");
  EXPECT_EQ(read_file(copy), "<?php");

  // A file that vanished keeps the earlier copy untouched and writes no new one.
  sfs::remove(server.root() / "www" / "index.php");
  // A failed download leaves the existing copy as it was rather than truncating it.
  EXPECT_NE(fetch_error(h.app, {K::Ftp, conn}, "Site FTP", "/www/index.php"), "");
  EXPECT_EQ(read_file(copy), "<?php");
  EXPECT_NE(fetch_error(h.app, {K::Ftp, conn}, "Site FTP", "/www/absent.php"), "");
  // A file that never existed leaves no empty file behind.
  EXPECT_FALSE(sfs::exists(copy.parent_path() / "absent.php"));

  // The connection still serves after a refused transfer.
  write_file(server.root() / "empty.txt", "");
  // After the refused transfers, the same connection still fetches, and an empty file yields an
  // empty copy.
  EXPECT_EQ(read_file(fetch_remote_local(h.app, {K::Ftp, conn}, "Site FTP", "/empty.txt")), "");

  // The path check refuses the request even though the connection is valid.
  EXPECT_EQ(fetch_error(h.app, {K::Ftp, conn}, "Site FTP", "/www/../../x"), "Chemin invalide");
  EXPECT_EQ(fetch_error(h.app, {K::Ftp, conn + 100}, "Site FTP", "/empty.txt"), "Connexion fermée");
}

TEST_F(CopyOverFtp, LargeFileIsStreamed) {
  const std::size_t size = 64u << 20;
  write_file(server.root() / "big.bin", random_bytes(size, 4));
  const long before = peak_rss_kib();
  const auto copy = fetch_remote_local(h.app, {K::Ftp, conn}, "Site", "/big.bin");
  const long grown = peak_rss_kib() - before;
  EXPECT_EQ(sfs::file_size(copy), size);
  EXPECT_LT(grown, 24 * 1024) << "KiB";
  EXPECT_EQ(read_file(copy), read_file(server.root() / "big.bin"));
}

}  // namespace
