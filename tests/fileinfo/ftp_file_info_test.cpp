// file_info over FTP: the entry of the parent folder's listing, against
// pyftpdlib (MLSD), vsftpd (LIST only, TLS) and a scripted server for the
// permission and owner facts real servers vary on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"
#include "lib/app.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

Json at(std::uint32_t conn, const std::string& path) {
  return Json{{"protocol", "ftp"}, {"conn", conn}, {"path", path}};
}

std::uint32_t add(Harness& h, const ftp::FtpSettings& s) {
  return ftp::add_ftp_session(h.app.state<Ftps>(), session_for(s));
}

std::uint64_t mtime_ms_seconds(const sfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000;
}

constexpr const char* kNotListed = "Fichier introuvable dans la liste du serveur.";

TEST(FtpFileInfo, FilesAndFoldersFromMlsd) {
  Pyftpd server;
  Harness h;
  auto conn = add(h, server.settings(ftp::TlsMode::Aucun));
  write_file(server.root() / "readme.txt", "hello");
  sfs::create_directories(server.root() / "site" / "inner");
  for (const char* f : {"a", ".DS_Store"}) write_file(server.root() / "site" / f, "x");

  auto file = h.ok("file_info", at(conn, "/readme.txt"));
  std::vector<std::string> keys;
  for (auto it = file.begin(); it != file.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_dir", "size", "modified", "created", "mode", "owner", "items"}));
  EXPECT_EQ(file["is_dir"], false);
  EXPECT_EQ(file["size"], 5);
  EXPECT_EQ(file["modified"], mtime_ms_seconds(server.root() / "readme.txt"));
  EXPECT_EQ(file["created"], nullptr);
  // pyftpdlib's listing carries no permissions and no owner.
  EXPECT_EQ(file["mode"], nullptr);
  EXPECT_EQ(file["owner"], nullptr);
  EXPECT_EQ(file["items"], nullptr);
  // Without a "/", the parent listed is the server's current folder.
  EXPECT_EQ(h.ok("file_info", at(conn, "readme.txt")), file);

  auto folder = h.ok("file_info", at(conn, "/site"));
  EXPECT_EQ(folder["is_dir"], true);
  EXPECT_EQ(folder["size"], nullptr);
  EXPECT_EQ(folder["items"], 3);  // ".DS_Store" counts

  auto commands_before = server.commands().size();
  for (const char* path : {"/", "/site/", "/absent.txt", "site/absent"}) {
    EXPECT_EQ(h.err("file_info", at(conn, path)), kNotListed) << path;
  }
  // Each one listed its parent ("/" for "/" itself), and nothing more.
  std::vector<std::string> listed;
  auto all = server.commands();
  for (auto i = commands_before; i < all.size(); ++i) {
    if (all[i].rfind("MLSD", 0) == 0) listed.push_back(all[i]);
  }
  EXPECT_EQ(listed, (std::vector<std::string>{"MLSD /", "MLSD /site", "MLSD /", "MLSD site"}));
  EXPECT_EQ(h.err("file_info", at(conn + 50, "/readme.txt")), "Connexion fermée");
}

TEST(FtpFileInfo, FilesAndFoldersFromListOverTls) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd server;
  Harness h;
  auto conn = add(h, server.settings());
  // The anonymous root belongs to root; what it holds is read as written.
  write_file(server.root() / "notes.md", "12345678");
  ::chmod((server.root() / "notes.md").c_str(), 0604);
  sfs::create_directories(server.root() / "docs");
  write_file(server.root() / "docs" / "x", "");
  auto file = h.ok("file_info", at(conn, "/notes.md"));
  EXPECT_EQ(file["size"], 8);
  EXPECT_EQ(file["mode"], "rw----r-- (604)");
  EXPECT_TRUE(file["owner"].is_string());  // vsftpd writes numeric ids
  EXPECT_EQ(file["modified"].get<std::uint64_t>() / 60000, mtime_ms_seconds(server.root() / "notes.md") / 60000);
  auto folder = h.ok("file_info", at(conn, "/docs"));
  EXPECT_EQ(folder["is_dir"], true);
  EXPECT_EQ(folder["items"], 1);
}

TEST(FtpFileInfo, PermissionsOwnersAndOrderAsListed) {
  struct Case {
    const char* path;
    Json expected;  // the record, or the error text
  };
  const std::string mlsd =
      "type=cdir;unix.mode=0755; .\r\n"
      "type=pdir;unix.mode=0755; ..\r\n"
      "type=file;size=3;unix.mode=0000;unix.uid=0;unix.gid=0; clear.txt\r\n"
      "type=file;size=4;modify=20200102030405;unix.mode=0640;unix.owner=bob;unix.group=staff; named.txt\r\n"
      "type=file;size=5;unix.mode=0600;unix.uid=1000; half.txt\r\n"
      "type=file;size=1;unix.mode=0644;unix.uid=1000;unix.gid=100; dup\r\n"
      "type=file;size=2;unix.mode=0644;unix.uid=1000;unix.gid=100; dup\r\n"
      "type=dir;unix.mode=0750;unix.uid=1;unix.gid=2; sub\r\n"
      "type=link;size=9; link\r\n"
      "type=file;size=1; .DS_Store\r\n";
  ScriptedFtpd server({"--mlsd", ScriptedFtpd::bytes_file(mlsd)});
  Harness h;
  auto conn = add(h, server.settings());
  auto rec = [](bool dir, Json size, std::uint64_t modified, Json mode, Json owner, Json items) {
    return Json{{"is_dir", dir}, {"size", size},   {"modified", modified}, {"created", nullptr},
                {"mode", mode},  {"owner", owner}, {"items", items}};
  };
  const Case cases[] = {
      // All nine flags clear: no permission text at all.
      {"/clear.txt", rec(false, 3, 0, nullptr, "0:0", nullptr)},
      // Owners given as names are not shown.
      {"/named.txt", rec(false, 4, 1577934245000ull, "rw-r----- (640)", nullptr, nullptr)},
      {"/half.txt", rec(false, 5, 0, "rw------- (600)", nullptr, nullptr)},
      // The first entry of a name wins.
      {"/dup", rec(false, 1, 0, "rw-r--r-- (644)", "1000:100", nullptr)},
      // The second listing is the same data: "." and ".." never count.
      {"/sub", rec(true, nullptr, 0, "rwxr-x--- (750)", "1:2", 8)},
      // A link is not a folder here, and has the size its line gives.
      {"/link", rec(false, 9, 0, nullptr, nullptr, nullptr)},
      {"/.", kNotListed},
      {"/..", kNotListed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    if (c.expected.is_string()) {
      EXPECT_EQ(h.err("file_info", at(conn, c.path)), c.expected.get<std::string>());
    } else {
      EXPECT_EQ(h.ok("file_info", at(conn, c.path)), c.expected);
    }
  }
}

TEST(FtpFileInfo, NamedOwnersInLongListing) {
  const std::string list =
      "-rw-r--r--   1 bob      staff          12 Jan 01  2020 named.txt\r\n"
      "----------   1 0        0               7 Jan 01  2020 bare.txt\r\n";
  ScriptedFtpd server({"--list", ScriptedFtpd::bytes_file(list)});
  Harness h;
  auto conn = add(h, server.settings());
  auto named = h.ok("file_info", at(conn, "/named.txt"));
  EXPECT_EQ(named["mode"], "rw-r--r-- (644)");
  EXPECT_EQ(named["owner"], nullptr);
  EXPECT_EQ(named["size"], 12);
  auto bare = h.ok("file_info", at(conn, "/bare.txt"));
  EXPECT_EQ(bare["mode"], nullptr);
  EXPECT_EQ(bare["owner"], "0:0");
}

}  // namespace
