// Folder downloads over FTP from trees as real servers give them: a link
// back to the parent (pyftpdlib), hidden names and a name with a leading
// space (vsftpd), and a hostile tree that never ends, cancelled while the
// transfer is still planning.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "ftp_command_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

TEST(FtpWalkTransfer, FolderHoldingALinkToItsParentDownloadsItselfOnly) {
  for (bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    Harness h;
    Pyftpd server(Pyftpd::Options{.no_mlsd = !mlsd});
    write_file(server.root() / "keep-me.txt", "keep");
    write_file(server.root() / "other" / "keep2.txt", "keep2");
    write_file(server.root() / "site" / "f.txt", "f");
    write_file(server.root() / "site" / "inner" / "g.txt", "g");
    sfs::create_directory_symlink("..", server.root() / "site" / "up");
    put_ftp_client("links", server.port(), "aucun");
    auto conn = ftp_connect_ok(h, "links");
    auto down = fresh_dir("links-down");
    auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/site", true)}), down.string()));
    auto end = wait_end(h, id);
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_EQ(end["files_total"], 2u);
    EXPECT_EQ(files_under(down), (std::set<std::string>{"site/f.txt=f", "site/inner/g.txt=g"}));
  }
}

TEST(FtpWalkTransfer, HiddenAndSpacedNamesFromVsftpd) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Harness h;
  Vsftpd server;
  write_file(server.root() / "dir" / ".htaccess", "deny from all\n");
  write_file(server.root() / "dir" / " lead.txt", "lead\n");
  write_file(server.root() / "dir" / ".conf" / "x", "x");
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings()));
  auto down = fresh_dir("vs-down");
  auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/dir", true)}), down.string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(files_under(down),
            (std::set<std::string>{"dir/.htaccess=deny from all\n", "dir/ lead.txt=lead\n", "dir/.conf/x=x"}));
}

// Each listing of the endless tree takes a while: planning it whole would
// take minutes. A cancel during planning ends the transfer at once.
TEST(FtpWalkTransfer, CancelWhilePlanningAnEndlessTree) {
  Harness h;
  ScriptedFtpd server({"--endless-tree", "--list-delay", "0.2"});
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings()));
  auto down = fresh_dir("endless-down");
  auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/", true)}), down.string()));
  // Two listings of the transfer's walk have begun.
  EXPECT_EQ(server.next_event(), "data-from 127.0.0.1");
  EXPECT_EQ(server.next_event(), "data-from 127.0.0.1");
  h.ok("transfer_cancel", {{"id", id}});
  auto end = wait_end(h, id, std::chrono::seconds(20));
  EXPECT_EQ(end["state"], "annule") << end.dump();
  EXPECT_EQ(end["files_done"], 0u);
  for (const auto& e : progress_of(h, id)) {
    if (!is_end_state(e)) {
      EXPECT_EQ(e["state"], "preparation");
    }
  }
  EXPECT_TRUE(sfs::is_empty(down));
}

}  // namespace
