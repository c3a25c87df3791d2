// Fetching remote items for a drag out of the window: a new folder under
// "glisser" in the cache folder per call, one local path per source in
// source order, what was fetched kept after a failure, and no event.
#include <gtest/gtest.h>

#include <filesystem>

#include "ftp_command_fixture.hpp"
#include "platform/folders.hpp"
#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"
#include "transfert/drag_icon.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

Json fetch_args(const std::string& protocol, std::uint32_t conn, const Json& sources) {
  return Json{{"protocol", protocol}, {"conn", conn}, {"sources", sources}, {"label", "Serveur"}};
}

sfs::path glisser() { return folders::cache_dir() / "glisser"; }

TEST(Fetch, OverSftp) {
  Sshd d;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", d.port(), d.user());
  write_file(d.root() / "site" / "index.html", "<p>");
  write_file(d.root() / "site" / "css" / "a.css", "a{}");
  write_file(d.root() / "notes.txt", "notes");

  // A folder written with "/" and a file: the folder itself and the file.
  auto paths = h.ok("transfer_fetch",
                    fetch_args("sftp", conn,
                               Json::array({source((d.root() / "site").string() + "/", true),
                                            source((d.root() / "notes.txt").string(), false)})));
  ASSERT_EQ(paths.size(), 2u) << paths.dump();
  const sfs::path folder = sfs::path(paths[0].get<std::string>()).parent_path();
  EXPECT_EQ(folder.parent_path(), glisser());
  EXPECT_EQ(paths[0], (folder / "site").string());
  EXPECT_EQ(paths[1], (folder / "notes.txt").string());
  EXPECT_EQ(read_file(folder / "site" / "index.html"), "<p>");
  EXPECT_EQ(read_file(folder / "site" / "css" / "a.css"), "a{}");
  EXPECT_EQ(read_file(folder / "notes.txt"), "notes");

  // An empty list still makes its folder, and answers no path.
  const auto before = std::distance(sfs::directory_iterator(glisser()), sfs::directory_iterator());
  EXPECT_EQ(h.ok("transfer_fetch", fetch_args("sftp", conn, Json::array())), Json::array());
  EXPECT_EQ(std::distance(sfs::directory_iterator(glisser()), sfs::directory_iterator()), before + 1);

  // A failure answers only its text; what came before it stays. Here the
  // second source is a folder of the same name as the first, a file by then.
  write_file(d.root() / "other" / "notes.txt" / "inner.txt", "inner");
  const std::string error = h.err(
      "transfer_fetch", fetch_args("sftp", conn,
                                   Json::array({source((d.root() / "notes.txt").string(), false),
                                                source((d.root() / "other" / "notes.txt").string(), true)})));
  EXPECT_EQ(error, "Not a directory (os error 20)");
  int kept = 0;
  for (const auto& e : sfs::directory_iterator(glisser())) {
    kept += e.path() != folder && sfs::is_regular_file(e.path() / "notes.txt") && read_file(e.path() / "notes.txt") == "notes";
  }
  EXPECT_EQ(kept, 1);

  EXPECT_EQ(h.err("transfer_fetch", fetch_args("sftp", conn + 100, Json::array({source("/x", false)}))),
            "Connexion fermée");
  EXPECT_EQ(h.err("transfer_fetch", fetch_args("scp", conn, Json::array())), "Protocole inconnu");

  // A fetch tells nobody: no progress, no change notice.
  for (const auto& [name, payload] : h.shell.events) {
    EXPECT_NE(name, "transfert");
    EXPECT_NE(name, "qvl-changed");
  }
}

TEST(Fetch, OverFtp) {
  Pyftpd srv;
  Harness h;
  put_ftp_client("f", srv.port(), "aucun");
  auto conn = ftp_connect_ok(h, "f");
  write_file(srv.root() / "a.txt", "a");
  write_file(srv.root() / "d" / "b.txt", "b");

  // "/" has no name: its path is the folder itself, holding the whole root.
  auto paths = h.ok("transfer_fetch", fetch_args("ftp", conn, Json::array({source("/", true)})));
  ASSERT_EQ(paths.size(), 1u);
  const std::string p = paths[0].get<std::string>();
  ASSERT_FALSE(p.empty());
  EXPECT_EQ(p.back(), '/');
  EXPECT_EQ(read_file(sfs::path(p) / "a.txt"), "a");
  EXPECT_EQ(read_file(sfs::path(p) / "d" / "b.txt"), "b");

  // Even an empty fetch opens its connection: a closed one is refused.
  EXPECT_EQ(h.err("transfer_fetch", fetch_args("ftp", conn + 100, Json::array())), "Connexion fermée");
}

TEST(Fetch, FoldersOfOneMillisecondAreTwo) {
  const std::uint64_t ms = 1700000000123;
  auto a = new_fetch_folder(ms);
  auto b = new_fetch_folder(ms);
  EXPECT_NE(a, b);
  EXPECT_EQ(a, glisser() / "1700000000123");
  EXPECT_TRUE(sfs::is_directory(a));
  EXPECT_TRUE(sfs::is_directory(b));
  EXPECT_TRUE(sfs::is_empty(b));
}

}  // namespace
