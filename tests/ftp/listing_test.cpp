// Folder listings against real servers: pyftpdlib (MLSD, the LIST fallback
// in both forms, over TLS) and vsftpd (strict TLS with session reuse, LIST
// only).
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ftp/ftps.hpp"
#include "ftp/listing.hpp"
#include "ftp_peers.hpp"

namespace stdfs = std::filesystem;

namespace tarnel::test {
namespace {

using ftp::TlsMode;

// "path" for files, "path/" for folders, in the listing's order.
std::vector<std::string> shown(const std::vector<tarnel::fs::DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path + (e.is_dir ? "/" : ""));
  return out;
}

// The tree every listing test serves.
void fill(const stdfs::path& root) {
  write_file(root / "www" / "index.php", "<?php");
  write_file(root / "Notes.txt", "n");
  write_file(root / ".htaccess", "h");
  write_file(root / ".DS_Store", "d");
  // A copy under way is never shown; an old file set aside by one is.
  write_file(root / ".tarnel-abcdefghij.part", "p");
  write_file(root / ".tarnel-abcdefghij.old", "o");
  write_file(root / "zeta" / "keep", "");
  stdfs::create_directory_symlink("www", root / "current");
  stdfs::create_symlink("Notes.txt", root / "notes-link");
}

const std::vector<std::string> kRootListing = {"/current/", "/www/", "/zeta/", "/.htaccess",
                                               "/.tarnel-abcdefghij.old", "/notes-link", "/Notes.txt"};

TEST(FtpListing, MlsdListFallbackAndDosFormGiveTheSamePathsAndOrder) {
  struct Case {
    const char* what;
    Pyftpd::Options server;
    TlsMode mode;
    const char* first_listing;  // the command that gave the listing
  };
  Pyftpd::Options mlsd, list, dos, tls;
  list.no_mlsd = true;
  dos.no_mlsd = true;
  dos.dos_list = true;
  tls.tls = "signed";
  tls.require = true;
  const Case cases[] = {
      {"MLSD", mlsd, TlsMode::Aucun, "MLSD /"},
      {"LIST long form", list, TlsMode::Aucun, "LIST /"},
      {"LIST DOS form", dos, TlsMode::Aucun, "LIST /"},
      {"MLSD over TLS", tls, TlsMode::Verifie, "MLSD /"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pyftpd server(c.server);
    fill(server.root());
    auto session = session_for(server.settings(c.mode));
    EXPECT_EQ(shown(ftp::ftp_list(*session, "/")), kRootListing);
    EXPECT_EQ(shown(ftp::ftp_list(*session, "/www/")), std::vector<std::string>{"/www/index.php"});
    EXPECT_EQ(shown(ftp::ftp_list(*session, "/www")), std::vector<std::string>{"/www/index.php"});
    auto commands = server.commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), c.first_listing), commands.end());
  }
}

// Links of a long-form listing are probed: PWD, CWD to the link, CWD back.
TEST(FtpListing, LinksAreProbedWithPwdAndTwoCwd) {
  Pyftpd::Options o;
  o.no_mlsd = true;
  Pyftpd server(o);
  fill(server.root());
  auto session = session_for(server.settings(TlsMode::Aucun));
  {
    std::lock_guard lock(session->mutex);
    auto entries =
        ftp::with_ftp_connection(*session, [](ftp::Connection& c) { return ftp::ftp_list_entries(c, "/www"); });
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "index.php");
    EXPECT_EQ(entries[0].size, 5u);
  }
  ftp::ftp_list(*session, "/");
  auto commands = server.commands();
  std::vector<std::string> probes;
  for (const auto& c : commands) {
    if (c == "PWD" || c.rfind("CWD", 0) == 0) probes.push_back(c);
  }
  EXPECT_EQ(probes, (std::vector<std::string>{"PWD", "CWD /current", "CWD /", "PWD", "CWD /notes-link", "CWD /"}));
}

TEST(FtpListing, StrictTlsServerWithSessionReuse) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd server;
  write_file(server.root() / "readme.txt", "hello");
  stdfs::create_directories(server.root() / "pub" / "inner");
  write_file(server.root() / "pub" / "inner" / "deep.txt", "x");
  stdfs::permissions(server.root() / "pub", stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                                             stdfs::perms::others_read | stdfs::perms::others_exec);
  auto session = session_for(server.settings());
  EXPECT_EQ(shown(ftp::ftp_list(*session, "/")), (std::vector<std::string>{"/pub/", "/readme.txt"}));
  EXPECT_EQ(shown(ftp::ftp_list(*session, "/pub")), std::vector<std::string>{"/pub/inner/"});
  std::lock_guard lock(session->mutex);
  ASSERT_NE(session->connection, nullptr);
  EXPECT_TRUE(session->connection->tls());
  EXPECT_TRUE(session->connection->noop());
  // Both listings ran on the first connection, with no reconnection.
  auto log = server.log();
  std::size_t logins = 0;
  for (auto at = log.find("\"USER anonymous\""); at != std::string::npos; at = log.find("\"USER anonymous\"", at + 1)) {
    ++logins;
  }
  EXPECT_EQ(logins, 1u);
}

}  // namespace
}  // namespace tarnel::test
