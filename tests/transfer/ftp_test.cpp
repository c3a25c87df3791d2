// Transfers over FTP and FTPS through the dispatcher, against pyftpdlib
// (with its command log) and vsftpd: trees both ways, the order of the
// remote walk, QUIT only after success, cancellation before and during a
// file, the partial file really gone from the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "ftp_command_fixture.hpp"
#include "pipe_source.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// Counts the log lines that start with `verb`, since `rfind(verb, 0) == 0` is a prefix test; for
// {"STOR /a", "QUIT"} and "QUIT" it gives 1.
std::size_t count_of(const std::vector<std::string>& log, const std::string& verb) {
  std::size_t n = 0;
  for (const auto& l : log) n += l.rfind(verb, 0) == 0;
  return n;
}

// Each test calls open() before anything else: it sets srv, conn and mark, and log() reads through
// srv, so calling log() before open() dereferences an empty pointer.
class FtpTransfer : public ::testing::Test {
 protected:
  // Starts the server with the given options, points the "f" client at its port, connects the
  // harness and records where the server's command log stands.
  void open(const Pyftpd::Options& o = {}) {
    srv = std::make_unique<Pyftpd>(o);
    put_ftp_client("f", srv->port(), "aucun");
    conn = ftp_connect_ok(h, "f");
    // Taking the mark only after the connect keeps the login commands out of log(); a test that
    // runs a second transfer moves it again.
    mark = srv->commands().size();
  }
  // The commands of the transfer's own connection (after the connect).
  std::vector<std::string> log(const std::vector<std::string>& verbs) const { return logged(*srv, mark, verbs); }
  std::unique_ptr<Pyftpd> srv;
  Harness h;
  std::uint32_t conn = 0;
  std::size_t mark = 0;
};

// Upload totals: 2 + 0 + 4 + 5 + 600000 = 600011 bytes over five files, because the 4-byte
// .DS_Store is skipped.
TEST_F(FtpTransfer, TreeUpAndDown) {
  open();
  auto local = fresh_dir("ftp-tree");
  write_file(local / "site" / "B.txt", "bb");
  write_file(local / "site" / "empty", "");
  write_file(local / "site" / "a" / "x", "xxxx");
  write_file(local / "site" / "a-b", "12345");
  write_file(local / "site" / ".DS_Store", "junk");
  write_file(local / "big.bin", std::string(600000, 'g'));
  // The folder exists already: its MKD is refused and the files land in it.
  sfs::create_directories(srv->root() / "site");
  auto id = start_transfer(h, start_args("ftp", conn, true,
                                         Json::array({source((local / "site").string(), true),
                                                      source((local / "big.bin").string(), false)}),
                                         "/"));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(end["done"], 600011u);
  EXPECT_EQ(end["total"], 600011u);
  EXPECT_EQ(end["files_done"], 5u);
  EXPECT_EQ(read_file(srv->root() / "site" / "a" / "x"), "xxxx");
  EXPECT_EQ(read_file(srv->root() / "site" / "empty"), "");
  EXPECT_EQ(sfs::file_size(srv->root() / "big.bin"), 600000u);
  EXPECT_FALSE(sfs::exists(srv->root() / "site" / ".DS_Store"));
  // Each file goes to a temporary name beside it, renamed over it at the end.
  auto up = log({"MKD", "RNTO", "QUIT", "DELE"});
  // The upload walk takes "B.txt" before "a" ('B' 0x42 sorts below 'a' 0x61), goes into "a" as
  // soon as it meets it, and then takes "a-b" and "empty"; QUIT comes only after every RNTO.
  EXPECT_EQ(up, (std::vector<std::string>{"MKD /site", "RNTO /site/B.txt", "MKD /site/a", "RNTO /site/a/x",
                                          "RNTO /site/a-b", "RNTO /site/empty", "RNTO /big.bin", "QUIT"}));
  // Every STOR and RNFR names a ".tarnel-" temporary, so no destination name is written in place.
  for (const auto& line : log({"STOR", "RNFR"})) {
    EXPECT_NE(line.find("/.tarnel-"), std::string::npos) << line;
  }
  auto backend = "ftp:" + std::to_string(conn);
  // One change notice is expected for each top-level source, not one for each file.
  EXPECT_EQ(qvl_changes(h), (std::vector<std::string>{backend + " /site", backend + " /big.bin"}));

  // Down again: the remote walk sorts by path bytes ("a-b" before "a/x").
  auto down = fresh_dir("ftp-down");
  // A longer local file of 900000 bytes must end at 600000, so the download replaces it whole and
  // does not write into it.
  write_file(down / "big.bin", std::string(900000, 'o'));  // replaced whole
  // Resetting the mark and clearing the events keeps the first transfer's commands and notices out
  // of the checks below.
  mark = srv->commands().size();
  h.shell.events.clear();
  auto id2 = start_transfer(h, start_args("ftp", conn, false,
                                          Json::array({source("/site/", true), source("/big.bin", false)}),
                                          down.string()));
  auto end2 = wait_end(h, id2);
  EXPECT_EQ(end2["state"], "fini") << end2.dump();
  // Only the single-file source gets a SIZE. The tree files are fetched in path-byte order, so
  // "a-b" comes before "a/x" because '-' is 0x2d and '/' is 0x2f.
  EXPECT_EQ(log({"RETR", "SIZE", "QUIT"}),
            (std::vector<std::string>{"SIZE /big.bin", "RETR /site/B.txt", "RETR /site/a-b", "RETR /site/a/x",
                                      "RETR /site/empty", "RETR /big.bin", "QUIT"}));
  EXPECT_EQ(read_file(down / "site" / "a" / "x"), "xxxx");
  EXPECT_EQ(read_file(down / "site" / "empty"), "");
  EXPECT_EQ(sfs::file_size(down / "big.bin"), 600000u);
  EXPECT_EQ(end2["done"], 600011u);
  EXPECT_EQ(qvl_changes(h), (std::vector<std::string>{"local " + down.string() + "/site",
                                                      "local " + down.string() + "/big.bin"}));
}

// Holding the session mutex stalls the transfer before it copies its settings, so the cancel is in
// place before any command can go out.
TEST_F(FtpTransfer, CancelWhilePlanningCopiesNothingAndSaysNoQuit) {
  open();
  write_file(srv->root() / "d" / "f", "data");
  auto local = fresh_dir("ftp-plan");
  auto session = ftp::ftp_session(h.app.state<Ftps>(), conn);
  std::uint32_t id = 0;
  {
    // The transfer copies the session's settings under its lock: it waits here.
    std::lock_guard lock(session->mutex);
    id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/d", true)}), local.string()));
    h.ok("transfer_cancel", {{"id", id}});
  }
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "annule");
  // The walk reads the cancel flag before its first listing: no plan.
  EXPECT_EQ(end["files_total"], 0u);
  EXPECT_TRUE(sfs::is_empty(local));
  // An empty log means no listing, no RETR and no QUIT reached the server.
  EXPECT_EQ(log({"MLSD", "LIST", "RETR", "QUIT"}), std::vector<std::string>{});
}

// The second source is a pipe, so the test decides when its bytes arrive. That keeps the upload
// open mid-file while the cancel goes in.
TEST_F(FtpTransfer, UploadCancelledMidFileIsRemovedFromTheServer) {
  open();
  auto local = fresh_dir("ftp-cancel-up");
  write_file(local / "first.txt", "first");
  PipeSource pipe(local / "stream");
  auto id = start_transfer(h, start_args("ftp", conn, true,
                                         Json::array({source((local / "first.txt").string(), false),
                                                      source((local / "stream").string(), false)}),
                                         "/"));
  // 100000 bytes are written into the pipe so the stream's upload has begun before the cancel.
  ASSERT_TRUE(pipe.write(100000));
  ASSERT_TRUE(wait_bytes(h, id, 5));
  h.ok("transfer_cancel", {{"id", id}});
  pipe.write(1000);  // the next read sees the flag
  auto end = wait_end(h, id);
  pipe.close();
  EXPECT_EQ(end["state"], "annule");
  EXPECT_TRUE(end["error"].is_null());
  EXPECT_EQ(read_file(srv->root() / "first.txt"), "first");
  EXPECT_FALSE(sfs::exists(srv->root() / "stream"));
  // The partial copy was a temporary file beside the destination: that
  // file, and nothing else, is removed.
  auto lines = log({"STOR", "DELE", "RNTO", "QUIT"});
  // Four lines are expected: the temporary STOR for first.txt, its RNTO, the temporary STOR for
  // the stream, and the DELE of that same temporary.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[1], "RNTO /first.txt");
  EXPECT_EQ(lines[2].rfind("STOR /.tarnel-", 0), 0u) << lines[2];
  // substr(5) strips "STOR " (five characters), so the DELE must name exactly the path the partial
  // upload went to.
  EXPECT_EQ(lines[3], "DELE " + lines[2].substr(5));
}

TEST_F(FtpTransfer, DownloadCancelledMidFileRemovesTheLocalFile) {
  Pyftpd::Options o;
  // At 128 KiB a second, the 4 MiB file needs about 32 seconds, so the cancel lands while the file
  // is still coming down.
  o.throttle = 128 * 1024;
  open(o);
  write_file(srv->root() / "slow.bin", std::string(4 << 20, 's'));
  auto local = fresh_dir("ftp-cancel-down");
  auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/slow.bin", false)}),
                                         local.string()));
  ASSERT_TRUE(wait_bytes(h, id));
  h.ok("transfer_cancel", {{"id", id}});
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "annule");
  // 4 << 20 is 4194304 bytes: fewer than that were counted, so the cancel cut the file short.
  EXPECT_LT(end["done"].get<std::uint64_t>(), 4u << 20);
  EXPECT_FALSE(sfs::exists(local / "slow.bin"));
  // A cancelled download sends no QUIT.
  EXPECT_EQ(count_of(log({"QUIT"}), "QUIT"), 0u);
}

TEST_F(FtpTransfer, FailedUploadSaysNoQuit) {
  open();
  auto local = fresh_dir("ftp-fail");
  write_file(local / "f.txt", "data");
  // No such folder on the server: STOR fails and the transfer ends there.
  auto id = start_transfer(h, start_args("ftp", conn, true, Json::array({source((local / "f.txt").string(), false)}),
                                         "/no/such"));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "erreur");
  // The server's 550 reply to the STOR ends the transfer, and its text is carried in the error.
  EXPECT_NE(end["error"].get<std::string>().find("Invalid response: [550]"), std::string::npos) << end.dump();
  // The temporary name is refused too; the direct write that follows fails
  // and nothing is removed.
  auto lines = log({"STOR", "DELE", "QUIT"});
  // The only lines are the two STORs, temporary first and then direct; no DELE follows, because
  // neither write created a file.
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("STOR /no/such/.tarnel-", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "STOR /no/such/f.txt");
}

TEST_F(FtpTransfer, FileWithoutSizeIsStillCopied) {
  Pyftpd::Options o;
  o.no_size = true;
  open(o);
  write_file(srv->root() / "n.txt", "no size given");
  auto local = fresh_dir("ftp-nosize");
  auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/n.txt", false)}), local.string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  // Without a SIZE reply the total stays 0. The done count still reaches the 13 bytes of "no size
  // given".
  EXPECT_EQ(end["total"], 0u);
  EXPECT_EQ(end["done"], 13u);
  EXPECT_EQ(read_file(local / "n.txt"), "no size given");
}

TEST(FtpHostileTransfer, ListingNamesWriteNothingOutsideTheTarget) {
  ScriptedFtpd srv({"--mlsd", ScriptedFtpd::bytes_file("type=file;size=3; ../x\r\ntype=file;size=3; a/b\r\n"
                                                        "type=cdir; /d\r\ntype=pdir; ..\r\ntype=file;size=3; ..\r\n")});
  Harness h;
  // The session is built straight from the scripted server's settings and registered by hand, with
  // no client profile.
  auto session = std::make_shared<FtpSession>();
  session->settings = srv.settings();
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session);
  auto outer = fresh_dir("ftp-hostile");
  auto target = outer / "target";
  sfs::create_directories(target);
  // The listing has names with "..", a slash and a lone "..", plus cdir and pdir entries; the
  // transfer must make no file from any of them.
  auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/d", true)}), target.string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(end["files_total"], 0u);
  std::vector<std::string> found;
  // The walk covers `outer`, not `target`, so anything written beside the target would show up
  // among the found paths.
  for (const auto& e : sfs::recursive_directory_iterator(outer)) found.push_back(e.path().lexically_relative(outer));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"target", "target/d"}));
}

TEST(FtpsTransfer, DownloadFromVsftpd) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd srv;
  write_file(srv.root() / "pub" / "a.txt", "hello");
  write_file(srv.root() / "pub" / "sub" / "b.bin", std::string(300000, 'v'));
  Harness h;
  auto session = std::make_shared<FtpSession>();
  session->settings = srv.settings();
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session);
  auto local = fresh_dir("ftps-down");
  auto id = start_transfer(h, start_args("ftp", conn, false, Json::array({source("/pub", true)}), local.string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(read_file(local / "pub" / "a.txt"), "hello");
  EXPECT_EQ(sfs::file_size(local / "pub" / "sub" / "b.bin"), 300000u);
  // 5 + 300000 bytes: "hello" plus the 300000-byte b.bin.
  EXPECT_EQ(end["done"], 300005u);
}

// Several files into a folder over FTPS: each file's rename asks for the
// next one's passive port, whose TLS data connection resumes the session as
// vsftpd requires; every file lands whole and no temporary file stays.
TEST(FtpsTransfer, UploadOfSeveralFilesToVsftpd) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd srv(true);
  sfs::create_directories(srv.root() / "pub");
  // pub is handed to the ftp user so the server can create files in it.
  Vsftpd::chown_to_ftp(srv.root() / "pub");
  Harness h;
  auto session = std::make_shared<FtpSession>();
  session->settings = srv.settings();
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session);
  auto local = fresh_dir("ftps-up");
  write_file(local / "site" / "a.txt", "alpha");
  write_file(local / "site" / "b.bin", std::string(300000, 'b'));
  write_file(local / "site" / "c.txt", "");
  write_file(local / "site" / "d" / "e.txt", "echo");
  auto id = start_transfer(h, start_args("ftp", conn, true, Json::array({source((local / "site").string(), true)}),
                                         "/pub"));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump() << srv.log();
  // Four files are counted; the empty c.txt counts too.
  EXPECT_EQ(end["files_done"], 4u);
  EXPECT_EQ(read_file(srv.root() / "pub" / "site" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(srv.root() / "pub" / "site" / "b.bin"), std::string(300000, 'b'));
  EXPECT_EQ(read_file(srv.root() / "pub" / "site" / "c.txt"), "");
  EXPECT_EQ(read_file(srv.root() / "pub" / "site" / "d" / "e.txt"), "echo");
  std::vector<std::string> names;
  for (const auto& e : sfs::recursive_directory_iterator(srv.root() / "pub")) {
    names.push_back(e.path().lexically_relative(srv.root() / "pub").string());
  }
  std::sort(names.begin(), names.end());
  // The sorted listing holds only the six expected names, so no ".tarnel-" temporary is left
  // behind.
  EXPECT_EQ(names, (std::vector<std::string>{"site", "site/a.txt", "site/b.bin", "site/c.txt", "site/d",
                                             "site/d/e.txt"}));
}

}  // namespace
