// Folder downloads over SFTP, whose small files go several at a time: a
// tree arrives identical, and a cancel or a cut while files are on their
// way leaves every local file whole or absent, with no temporary file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace folder_download_test {

namespace sfs = std::filesystem;

// Every entry under `root`, relative to it: "name/" for a folder, "name ->"
// for a link, else the file's bytes.
std::map<std::string, std::string> tree_of(const sfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    const auto rel = e.path().lexically_relative(root).string();
    if (e.is_symlink()) out[rel] = "->";
    else if (e.is_directory()) out[rel + "/"] = "";
    else out[rel] = read_file(e.path());
  }
  return out;
}

// The program's temporary names anywhere under `root`.
std::vector<std::string> temporaries_under(const sfs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(root, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".tarnel-")) out.push_back(it->path().string());
  }
  return out;
}

std::string bytes_of(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7919 + i / 251) & 0xff);
  return s;
}

TEST(FolderDownload, ATreeOfManyFilesArrivesIdentical) {
  Sshd d;
  Profile prof;
  Harness h;
  const auto conn = connect_key(h, "k", d.port(), d.user());
  const auto top = d.root() / "top";
  struct Case {
    std::string path;
    std::size_t size;
  };
  // Empty files, files of a few bytes, one larger than a read request (it
  // goes through a lane), one larger than what the lanes take (it is read
  // while they run), files alone in deep folders.
  std::vector<Case> cases = {
      {"empty", 0},         {"a/empty", 0},           {"a/one", 1},         {"a/mid.bin", 300000},
      {"b/big.bin", 1600000}, {"b/c/d/deep.txt", 17}, {"b/c/d/e/empty", 0}, {"z.txt", 4096},
  };
  for (int i = 0; i < 90; ++i) {
    cases.push_back({"many/d" + std::to_string(i % 9) + "/f" + std::to_string(i), std::size_t(i) * 97 % 6000});
  }
  unsigned seed = 0;
  for (const auto& c : cases) write_file(top / c.path, bytes_of(c.size, ++seed));
  sfs::create_directories(top / "nothing" / "in" / "here");
  // A link is never transferred, whatever it names.
  sfs::create_symlink(top / "z.txt", top / "a" / "link");
  sfs::create_directory_symlink(top / "many", top / "b" / "dirlink");
  auto expected = tree_of(top);
  expected.erase("a/link");
  expected.erase("b/dirlink");

  const auto local = fresh_dir("folder-download");
  auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source(top.string(), true)}),
                                         local.string()));
  auto end = wait_end(h, id, std::chrono::seconds(120));
  ASSERT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(tree_of(local / "top"), expected);
  EXPECT_EQ(end["files_total"], cases.size());
  EXPECT_EQ(end["files_done"], cases.size());
  EXPECT_EQ(end["done"], end["total"]);
  EXPECT_EQ(temporaries_under(local), std::vector<std::string>{});
}

// A folder of small files in three folders on the scriptable server (its
// requests handled side by side), reached through a proxy. The server holds
// every listing and every OPEN: the three folders are listed at once; once
// several OPENs are held at once (the files go several at a time), it lets
// three through with reads frozen, so that three downloads are filling
// temporary files, and then the case cancels the transfer or cuts the
// connection (a new one then is made, or meets silence).
TEST(FolderDownload, CancelOrCutWhileFilesAreOnTheirWay) {
  enum class Act { Cancel, CutReconnected, CutForGood };
  struct Case {
    const char* name;
    Act act;
    const char* state;
    // The downloads in flight find the link dead together: one
    // reconnection serves them all, or fails for them all.
    std::vector<std::string> statuses;
  };
  const Case cases[] = {
      {"cancel", Act::Cancel, "annule", {}},
      {"cut, then a new connection", Act::CutReconnected, "fini", {"reconnecting", "reconnected"}},
      {"cut, with no way back", Act::CutForGood, "erreur", {"reconnecting", "lost"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing the frozen server holds may time out while the test waits; a
    // reconnection that meets silence gives up soon.
    ChangedLimits patient([](sftp::Limits& l) {
      l.request = sftp::Millis(120000);
      l.probe = sftp::Millis(120000);
      l.connect = sftp::Millis(3000);
    });
    Profile prof;
    Harness h;
    AsyncSshd srv({"--concurrent"});
    Proxy proxy(srv.port());
    std::map<std::string, std::string> sent;
    for (int i = 0; i < 30; ++i) {
      const auto rel = "d" + std::to_string(i % 3) + "/f" + std::to_string(10 + i);
      sent[rel] = bytes_of(1000 + std::size_t(i) * 331, unsigned(i));
      write_file(srv.root() / "src" / rel, sent[rel]);
    }
    const auto conn = connect_key(h, "a", proxy.port(), "u");
    ASSERT_NE(conn, 0u);
    ASSERT_EQ(srv.control("hold-listings"), "ok");
    ASSERT_EQ(srv.control("hold-opens"), "ok");
    const auto local = fresh_dir("folder-download-stop");
    auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source("/src", true)}), local.string()));
    // Held requests: waiting now, and seen in all.
    auto held = [&](int waiting, int seen) {
      int w = 0, most = 0, all = 0;
      std::istringstream(srv.control("held")) >> w >> most >> all;
      return w >= waiting && all >= seen;
    };
    // The folder's listing, then its three folders' listings at once.
    ASSERT_TRUE(pump_until([&] { return held(1, 1); }, std::chrono::seconds(60))) << srv.control("held");
    ASSERT_EQ(srv.control("release 1"), "ok");
    ASSERT_TRUE(pump_until([&] { return held(3, 4); }, std::chrono::seconds(60))) << srv.control("held");
    ASSERT_EQ(srv.control("release 3"), "ok");
    // Files are opened once the walk has ended: three opens held means
    // three downloads at once.
    ASSERT_TRUE(pump_until([&] { return held(3, 7); }, std::chrono::seconds(60))) << srv.control("held");
    ASSERT_EQ(srv.control("freeze"), "ok");
    ASSERT_EQ(srv.control("release 3"), "ok");
    ASSERT_TRUE(pump_until([&] { return temporaries_under(local).size() == 3; }, std::chrono::seconds(60)))
        << temporaries_under(local).size();
    switch (c.act) {
      case Act::Cancel:
        h.ok("transfer_cancel", {{"id", id}});
        break;
      case Act::CutForGood:
        ASSERT_EQ(proxy.control("blackhole"), "ok");
        [[fallthrough]];
      case Act::CutReconnected:
        ASSERT_EQ(proxy.control("cut"), "ok");
        break;
    }
    ASSERT_EQ(srv.control("thaw"), "ok");
    ASSERT_EQ(srv.control("release-all"), "ok");
    auto end = wait_end(h, id, std::chrono::seconds(120));
    EXPECT_EQ(end["state"], c.state) << end.dump();
    EXPECT_EQ(statuses(h), c.statuses);
    EXPECT_EQ(temporaries_under(local), std::vector<std::string>{});
    // Every file that arrived is whole; after a new connection all did,
    // each counted once.
    std::size_t arrived = 0;
    for (const auto& [rel, bytes] : sent) {
      const auto path = local / "src" / rel;
      if (!sfs::exists(path)) continue;
      ++arrived;
      EXPECT_EQ(read_file(path), bytes) << rel;
    }
    if (c.act == Act::CutReconnected) {
      EXPECT_EQ(arrived, sent.size());
      EXPECT_EQ(end["done"], end["total"]);
      EXPECT_EQ(end["files_done"], sent.size());
    } else {
      EXPECT_LT(arrived, sent.size());
    }
  }
}

}  // namespace folder_download_test
