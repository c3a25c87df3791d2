// Trees as real servers give them: symbolic links (pyftpdlib shows a link to
// a folder in MLSD as a folder with its target's "unique" fact, and as "l"
// in LIST), hidden names and names with leading spaces (vsftpd), and a
// hostile server whose tree never ends.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ftp/file_ops.hpp"
#include "ftp/listing.hpp"
#include "ftp/mirror.hpp"
#include "ftp/transfer_ops.hpp"
#include "ftp_peers.hpp"
#include "lib/command.hpp"
#include "sftp/limits.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace sfs = std::filesystem;
using ftp::TlsMode;

// keep-me.txt, other/keep2.txt, odd/{a.txt, sub/b.txt}, lnkdir -> odd,
// flink -> keep-me.txt, and site/{f.txt, inner/g.txt, up -> ..}.
void link_tree(const sfs::path& root) {
  write_file(root / "keep-me.txt", "keep");
  write_file(root / "other" / "keep2.txt", "keep2");
  write_file(root / "odd" / "a.txt", "a");
  write_file(root / "odd" / "sub" / "b.txt", "b");
  sfs::create_directory_symlink("odd", root / "lnkdir");
  sfs::create_symlink("keep-me.txt", root / "flink");
  write_file(root / "site" / "f.txt", "f");
  write_file(root / "site" / "inner" / "g.txt", "g");
  sfs::create_directory_symlink("..", root / "site" / "up");
}

bool present(const sfs::path& p) { return sfs::exists(sfs::symlink_status(p)); }

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

struct Listing {
  const char* what;
  Pyftpd::Options options;
};

const Listing kListings[] = {{"MLSD", {}}, {"LIST", {.no_mlsd = true}}};

// A delete removes a link as a link and never lists what it points to.
TEST(FtpLinks, DeleteRemovesLinksNotWhatTheyPointTo) {
  const struct {
    const char* path;
    std::vector<const char*> gone;
  } cases[] = {
      {"/lnkdir", {"lnkdir"}},
      {"/flink", {"flink"}},
      {"/site/up", {"site/up"}},
      {"/site", {"site"}},
  };
  const std::vector<const char*> kept = {"keep-me.txt", "other/keep2.txt", "odd/a.txt", "odd/sub/b.txt"};
  for (const auto& listing : kListings) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(listing.what) + " " + c.path);
      Pyftpd server(listing.options);
      link_tree(server.root());
      auto session = session_for(server.settings(TlsMode::Aucun));
      ftp::ftp_delete(*session, c.path);
      for (const char* g : c.gone) EXPECT_FALSE(present(server.root() / g)) << g;
      for (const char* k : kept) EXPECT_TRUE(sfs::is_regular_file(sfs::symlink_status(server.root() / k))) << k;
      if (std::string(c.path) == "/site/up") {
        EXPECT_TRUE(present(server.root() / "site" / "f.txt"));
      }
      for (const auto& line : server.commands()) {
        EXPECT_EQ(line.find("/lnkdir/"), std::string::npos) << line;
        EXPECT_EQ(line.find("/up/"), std::string::npos) << line;
        EXPECT_NE(line, "MLSD /lnkdir");
        EXPECT_NE(line, "MLSD /site/up");
      }
    }
  }
}

// A transfer's plan and the mirror of a folder holding "up -> .." keep to
// the folder and end.
TEST(FtpLinks, PlanAndMirrorOfAFolderWithALoopStayInside) {
  for (const auto& listing : kListings) {
    SCOPED_TRACE(listing.what);
    Pyftpd server(listing.options);
    link_tree(server.root());
    auto c = ftp::ftp_open(server.settings(TlsMode::Aucun));
    TransferControl control;
    std::vector<std::string> planned;
    for (const auto& item : ftp::ftp_walk_remote(*c, "/site", true, control)) planned.push_back(item.source);
    EXPECT_EQ(planned, (std::vector<std::string>{"/site", "/site/f.txt", "/site/inner", "/site/inner/g.txt"}));

    auto mirror = fresh_dir("links-mirror");
    ftp::ftp_mirror_sync(server.settings(TlsMode::Aucun), mirror, "/site", [](auto, auto, bool) {});
    EXPECT_EQ(files_under(mirror / "site"), (std::set<std::string>{"f.txt=f", "inner/g.txt=g"}));
    EXPECT_FALSE(present(mirror / "keep-me.txt"));
  }
}

// A link next to its target: MLSD shows two folders with one identity, and
// LIST tells which one is the link (asked only then).
TEST(FtpLinks, TwinFoldersOfOneListingAreToldApartByList) {
  Pyftpd server;
  write_file(server.root() / "top" / "odd" / "a.txt", "a");
  for (const char* name : {"lnk", "zlnk", "0lnk"}) sfs::create_directory_symlink("odd", server.root() / "top" / name);
  auto c = ftp::ftp_open(server.settings(TlsMode::Aucun));
  TransferControl control;
  auto plan = [&](const std::string& path) {
    std::vector<std::string> planned;
    for (const auto& item : ftp::ftp_walk_remote(*c, path, true, control)) planned.push_back(item.source);
    return planned;
  };
  EXPECT_EQ(plan("/top/odd"), (std::vector<std::string>{"/top/odd", "/top/odd/a.txt"}));
  auto lists = [&] {
    std::size_t n = 0;
    for (const auto& line : server.commands()) n += line.rfind("LIST", 0) == 0;
    return n;
  };
  EXPECT_EQ(lists(), 0u);
  EXPECT_EQ(plan("/top"), (std::vector<std::string>{"/top", "/top/odd", "/top/odd/a.txt"}));
  EXPECT_GT(lists(), 0u);

  auto mirror = fresh_dir("twins-mirror");
  ftp::ftp_mirror_sync(server.settings(TlsMode::Aucun), mirror, "/top", [](auto, auto, bool) {});
  EXPECT_EQ(files_under(mirror / "top"), (std::set<std::string>{"odd/a.txt=a"}));

  auto session = session_for(server.settings(TlsMode::Aucun));
  ftp::ftp_delete(*session, "/top");
  EXPECT_FALSE(present(server.root() / "top"));
}

// vsftpd hides dot files from a plain LIST and keeps the leading space of a
// name: both are listed with their exact names, and a delete of their
// folder removes it whole.
TEST(FtpLinks, HiddenAndSpacedNamesOnVsftpd) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd server(true);
  auto dir = server.root() / "pub" / "dir";
  write_file(dir / ".htaccess", "deny from all\n");
  write_file(dir / " lead.txt", "lead\n");
  write_file(dir / "sub" / ".inner", "i");
  Vsftpd::chown_to_ftp(server.root() / "pub");
  auto session = session_for(server.settings());
  std::set<std::string> listed;
  for (const auto& e : ftp::ftp_list(*session, "/pub/dir")) listed.insert(e.path + (e.is_dir ? "/" : ""));
  EXPECT_EQ(listed, (std::set<std::string>{"/pub/dir/.htaccess", "/pub/dir/ lead.txt", "/pub/dir/sub/"}));
  EXPECT_EQ(ftp::ftp_read(*session, "/pub/dir/ lead.txt").content, "lead\n");
  ftp::ftp_delete(*session, "/pub/dir");
  EXPECT_FALSE(present(dir));
}

// A server listing one more subfolder at every level: plans and the mirror
// stop at the depth limit with its text.
class EndlessTree : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = sftp::limits();
    auto lowered = saved;
    lowered.max_depth = 12;
    sftp::set_limits(lowered);
  }
  void TearDown() override { sftp::set_limits(saved); }
  sftp::Limits saved;
  ScriptedFtpd server{{"--endless-tree", "--retr-size", "1"}};
  const std::string too_deep = "Arborescence trop profonde : plus de 12 niveaux de dossiers.";
};

TEST_F(EndlessTree, PlanStopsAtTheDepthLimit) {
  auto c = ftp::ftp_open(server.settings());
  TransferControl control;
  EXPECT_EQ(error_of([&] { ftp::ftp_walk_remote(*c, "/", true, control); }), too_deep);
  // The cancel flag is read before each listing.
  control.cancel = true;
  EXPECT_EQ(error_of([&] { ftp::ftp_walk_remote(*c, "/", true, control); }), kTransferCancelled);
}

TEST_F(EndlessTree, MirrorStopsAtTheDepthLimitKeepingWhatItFetched) {
  auto mirror = fresh_dir("endless-mirror");
  EXPECT_EQ(error_of([&] { ftp::ftp_mirror_sync(server.settings(), mirror, "", [](auto, auto, bool) {}); }),
            too_deep);
  auto kept = files_under(mirror);
  EXPECT_EQ(kept.count("f.txt=x"), 1u);
  EXPECT_LE(kept.size(), 14u);  // the index and one file per level
  // A run asked to stop lists nothing more and answers as usual.
  int asked = 0;
  ftp::ftp_mirror_sync(server.settings(), mirror, "", [](auto, auto, bool) {}, [&] { return ++asked > 2; });
  EXPECT_EQ(asked, 3);
}

}  // namespace
}  // namespace tarnel::test
