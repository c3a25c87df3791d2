// Transfers over SFTP through the dispatcher, against OpenSSH's sshd and the
// scriptable asyncssh server: trees both ways, cancellation before and
// during a file, a session dropped mid-file, hostile listings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "pipe_source.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

class SftpTransfer : public ::testing::Test {
 protected:
  // Runs after the members are built, so the harness h connects by key to d's port as d's user
  // under the name "k"; conn is the connection id that every test passes to start_args.
  void SetUp() override { conn = connect_key(h, "k", d.port(), d.user()); }
  // Turns a path relative to the server root into the full path. The tests use it both as a
  // transfer target and to build the expected qvl-changed paths.
  std::string at(const std::string& rel) const { return (d.root() / rel).string(); }
  Sshd d;
  Profile prof;
  Harness h;
  std::uint32_t conn = 0;
};

TEST_F(SftpTransfer, TreeUpAndDown) {
  auto local = fresh_dir("sftp-tree");
  write_file(local / "site" / "B.txt", "bb");
  write_file(local / "site" / "a.txt", "a");
  write_file(local / "site" / ".DS_Store", "junk");
  write_file(local / "site" / "empty", "");
  write_file(local / "site" / "a" / "x", "xxxx");
  write_file(local / "site" / "a-b", "12345");
  write_file(local / "notes.txt", std::string(700000, 'n'));
  sfs::create_directories(d.root() / "up");
  // A stale a.txt already sits at the destination, so the check of "a" below shows that the upload
  // overwrites an existing file.
  write_file(d.root() / "up" / "site" / "a.txt", "old content replaced");
  auto id = start_transfer(h, start_args("sftp", conn, true,
                                         Json::array({source((local / "site").string(), true),
                                                      source((local / "notes.txt").string(), false)}),
                                         at("up")));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(end["name"], "2 éléments");
  // The site folder holds six files, but .DS_Store is left out, so five of them go up. Adding
  // notes.txt makes six files.
  EXPECT_EQ(end["files_total"], 6u);
  EXPECT_EQ(end["files_done"], 6u);
  // The bytes are B.txt 2 + a.txt 1 + empty 0 + a/x 4 + a-b 5 = 12, plus notes.txt's 700000, which
  // gives 700012.
  EXPECT_EQ(end["total"], 700012u);
  EXPECT_EQ(end["done"], 700012u);
  EXPECT_EQ(end["current"], "notes.txt");
  EXPECT_EQ(read_file(d.root() / "up" / "site" / "a.txt"), "a");
  EXPECT_EQ(read_file(d.root() / "up" / "site" / "a" / "x"), "xxxx");
  EXPECT_EQ(read_file(d.root() / "up" / "site" / "empty"), "");
  EXPECT_EQ(sfs::file_size(d.root() / "up" / "notes.txt"), 700000u);
  EXPECT_FALSE(sfs::exists(d.root() / "up" / "site" / ".DS_Store"));
  auto backend = "sftp:" + std::to_string(conn);
  // There is one change per top-level source, in the order the sources were given, each tagged
  // with the backend "sftp:<conn>".
  EXPECT_EQ(qvl_changes(h), (std::vector<std::string>{backend + " " + at("up/site"), backend + " " + at("up/notes.txt")}));

  // Back down, with a link on the server that is never transferred.
  sfs::create_symlink(d.root() / "up" / "notes.txt", d.root() / "up" / "site" / "link");
  auto down = fresh_dir("sftp-down");
  // Dropping the upload's events means qvl_changes and progress_of see only the download that
  // follows.
  h.shell.events.clear();
  // The source keeps its trailing slash, yet the checks below find the files under down/site. The
  // folder itself is copied, not just its contents.
  auto id2 = start_transfer(h, start_args("sftp", conn, false, Json::array({source(at("up/site") + "/", true)}),
                                          down.string() + "/"));
  auto end2 = wait_end(h, id2);
  EXPECT_EQ(end2["state"], "fini") << end2.dump();
  EXPECT_EQ(read_file(down / "site" / "a-b"), "12345");
  EXPECT_EQ(read_file(down / "site" / "a" / "x"), "xxxx");
  EXPECT_EQ(read_file(down / "site" / "empty"), "");
  EXPECT_FALSE(sfs::exists(down / "site" / "link"));
  // The files are B.txt, a.txt, empty, a/x and a-b. The symlink is skipped, and .DS_Store never
  // reached the server.
  EXPECT_EQ(end2["files_total"], 5u);
  // The server's folder sizes are no data: the total counts the files.
  EXPECT_EQ(end2["total"], 12u);
  EXPECT_EQ(end2["done"], 12u);
  EXPECT_EQ(qvl_changes(h), (std::vector<std::string>{"local " + down.string() + "/site"}));
}

TEST_F(SftpTransfer, DownloadOfAFileIntoAMissingFolderFails) {
  write_file(d.root() / "f.txt", "data");
  auto local = fresh_dir("sftp-missing");
  auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source(at("f.txt"), false)}),
                                         (local / "no" / "such").string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "erreur");
  // The error text is the operating system's message for a missing path.
  EXPECT_EQ(end["error"], "No such file or directory (os error 2)");
  // The file's 4 bytes were counted in the total before the failure, and nothing was created
  // locally.
  EXPECT_EQ(end["total"], 4u);
  EXPECT_FALSE(sfs::exists(local / "no"));
}

TEST_F(SftpTransfer, UploadCancelledMidFileRemovesThePartialFile) {
  auto local = fresh_dir("sftp-cancel-up");
  write_file(local / "first.txt", "first");
  PipeSource pipe(local / "stream");
  sfs::create_directories(d.root() / "dest");
  auto id = start_transfer(h, start_args("sftp", conn, true,
                                         Json::array({source((local / "first.txt").string(), false),
                                                      source((local / "stream").string(), false)}),
                                         at("dest")));
  // The stream source is a pipe, so the test decides how many bytes exist and when the file ends.
  ASSERT_TRUE(pipe.write(262144 + 1000));  // one whole 256 KiB step goes out
  // More than 5 bytes means first.txt's 5 bytes are done and the stream has begun.
  ASSERT_TRUE(wait_bytes(h, id, 5));
  h.ok("transfer_cancel", {{"id", id}});
  pipe.write(262144 - 1000);  // the next step is full: the flag is read before it goes out
  pipe.close();
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "annule");
  EXPECT_TRUE(end["error"].is_null());
  // Only first.txt counts as done. The cancelled stream file does not.
  EXPECT_EQ(end["files_done"], 1u);
  EXPECT_EQ(read_file(d.root() / "dest" / "first.txt"), "first");
  EXPECT_FALSE(sfs::exists(d.root() / "dest" / "stream"));
  // Even a cancelled transfer reports one change per source, two here.
  EXPECT_EQ(qvl_changes(h).size(), 2u);
}

TEST_F(SftpTransfer, SmallUploadsInFlightWhereOneFailsLeaveTheOthersWhole) {
  // Small files go several at a time. The twelfth cannot take its name (a
  // folder holds it on the server): the files before it land, each file
  // after it either lands whole or is left as it was, the folder keeps what
  // it held and no temporary file stays.
  auto local = fresh_dir("sftp-many");
  // kBad is index 11, the twelfth file, f111. kOldAfter is f130, which already exists on the
  // server with old content.
  constexpr int kFiles = 40, kBad = 11, kOldAfter = 30;
  auto name = [](int i) { return "f" + std::to_string(100 + i); };
  for (int i = 0; i < kFiles; ++i) {
    // File i holds "new i" followed by i*997 'x' bytes, so sizes differ. For example, f139 has
    // 38883 'x' bytes.
    write_file(local / "many" / name(i), "new " + std::to_string(i) + std::string(std::size_t(i) * 997, 'x'));
  }
  const auto dest = d.root() / "dest" / "many";
  write_file(dest / name(kBad) / "keep", "kept");
  // f103 comes before the bad file, so the check below expects its old content to be replaced.
  write_file(dest / name(3), "old 3");
  write_file(dest / name(kOldAfter), "old 30");
  auto id = start_transfer(
      h, start_args("sftp", conn, true, Json::array({source((local / "many").string(), true)}), at("dest")));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "erreur") << end.dump();
  EXPECT_FALSE(end["error"].is_null());
  EXPECT_LT(end["files_done"].get<int>(), kFiles);
  EXPECT_EQ(read_file(dest / name(kBad) / "keep"), "kept");
  for (int i = 0; i < kFiles; ++i) {
    if (i == kBad) continue;
    const auto path = dest / name(i);
    const auto fresh = read_file(local / "many" / name(i));
    if (i < kBad) {
      EXPECT_EQ(read_file(path), fresh) << name(i);
    } else if (i == kOldAfter) {
      const auto got = read_file(path);
      EXPECT_TRUE(got == fresh || got == "old 30") << name(i);
    } else if (sfs::exists(path)) {
      EXPECT_EQ(read_file(path), fresh) << name(i);
    }
  }
  for (const auto& e : sfs::recursive_directory_iterator(d.root() / "dest")) {
    // An rfind at position 0 tests for a prefix, so no entry under dest may start with ".tarnel-".
    EXPECT_NE(e.path().filename().string().rfind(".tarnel-", 0), 0u) << e.path();
  }
}

// Each test must call open before using srv or conn, because srv stays null until then. The
// connection is named "a" and logs in as user "u".
class AsyncTransfer : public ::testing::Test {
 protected:
  void open(const std::vector<std::string>& args) {
    srv = std::make_unique<AsyncSshd>(args);
    conn = connect_key(h, "a", srv->port(), "u");
  }
  std::unique_ptr<AsyncSshd> srv;
  Profile prof;
  Harness h;
  std::uint32_t conn = 0;
};

TEST_F(AsyncTransfer, CancelWhilePlanningCopiesNothing) {
  // The 120000 ms request timeout keeps the frozen server from failing a request while the cancel
  // is pending. It stays in force for the whole test.
  ChangedLimits patient([](sftp::Limits& l) { l.request = sftp::Millis(120000); });
  open({});
  write_file(srv->root() / "d" / "f", "data");
  auto local = fresh_dir("async-plan");
  // Freezing before the start stalls planning's first listing, so the cancel lands while planning.
  // Thawing then lets planning see the cancel.
  srv->control("freeze");
  auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source("/d", true)}), local.string()));
  h.ok("transfer_cancel", {{"id", id}});
  srv->control("thaw");
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "annule");
  EXPECT_EQ(end["done"], 0u);
  EXPECT_TRUE(sfs::is_empty(local));
}

TEST_F(AsyncTransfer, DownloadCancelledMidFileRemovesThePartialFile) {
  // The server stays frozen until the test has seen the progress and
  // cancelled: however slow the machine, no request and no probe of the
  // link (after the cancel) may time out meanwhile.
  ChangedLimits patient([](sftp::Limits& l) {
    l.request = sftp::Millis(120000);
    l.probe = sftp::Millis(120000);
  });
  open({});
  write_file(srv->root() / "a.txt", "small");
  // big.bin is 8 << 20 bytes, which is 8 MiB.
  write_file(srv->root() / "big.bin", std::string(8 << 20, 'b'));
  auto local = fresh_dir("async-cancel");
  // The freeze point is (1 << 20) + 5 = 1048581 bytes: a.txt's 5 bytes plus the first MiB of
  // big.bin.
  srv->control("freeze-after " + std::to_string((1 << 20) + 5));
  auto id = start_transfer(h, start_args("sftp", conn, false,
                                         Json::array({source("/a.txt", false), source("/big.bin", false)}),
                                         local.string()));
  // Once the first 1 MiB of big.bin has been counted, the server has served
  // it and is frozen: the cancel comes mid-file.
  ASSERT_TRUE(wait_bytes(h, id, (1 << 20) + 4));
  h.ok("transfer_cancel", {{"id", id}});
  srv->control("thaw");
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "annule") << end.dump();
  EXPECT_EQ(read_file(local / "a.txt"), "small");
  EXPECT_FALSE(sfs::exists(local / "big.bin"));
}

TEST_F(AsyncTransfer, DroppedSessionCopiesTheFileAgainCountedOnce) {
  open({});
  write_file(srv->root() / "a.txt", "small");
  // The file is 6 << 20 = 6291456 bytes.
  const std::string big(6 << 20, 'z');
  write_file(srv->root() / "big.bin", big);
  auto local = fresh_dir("async-drop");
  // The server drops the session after (2 << 20) + 5 = 2097157 bytes, which is a.txt plus 2 MiB of
  // big.bin.
  srv->control("drop-after " + std::to_string((2 << 20) + 5));
  auto id = start_transfer(h, start_args("sftp", conn, false,
                                         Json::array({source("/a.txt", false), source("/big.bin", false)}),
                                         local.string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
  // The total is 5 + 6291456 = 6291461. The 2 MiB sent before the drop are not counted a second
  // time.
  EXPECT_EQ(end["done"], 5u + big.size());
  EXPECT_EQ(end["total"], 5u + big.size());
  EXPECT_EQ(read_file(local / "big.bin"), big);
}

TEST_F(AsyncTransfer, HostileNamesWriteNothingOutsideTheTarget) {
  // The --bad-names option makes the scriptable server return hostile entries in its listings.
  open({"--bad-names"});
  write_file(srv->root() / "d" / "ok", "fine");
  auto outer = fresh_dir("async-hostile");
  auto target = outer / "target";
  sfs::create_directories(target);
  auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source("/d", true)}), target.string()));
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(read_file(target / "d" / "ok"), "fine");
  std::vector<std::string> found;
  // Paths are relative to outer, so a file written next to target, not inside it, would also show
  // up here.
  for (const auto& e : sfs::recursive_directory_iterator(outer)) found.push_back(e.path().lexically_relative(outer));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"target", "target/d", "target/d/ok"}));
}

}  // namespace

namespace {

// A server whose tree never ends (one more folder in every folder): planning
// stops at the walk's depth limit, or at a cancel, and copies nothing.
TEST(EndlessTree, PlanningEndsAtTheDepthLimitOrAtTheCancel) {
  Profile prof;
  auto local = fresh_dir("endless-tree");
  {
    // The depth limit of 16 applies only inside this block.
    ChangedLimits shallow([](sftp::Limits& l) { l.max_depth = 16; });
    HostileSftpd srv("deep-tree");
    Harness h;
    auto conn = connect_key(h, "hostile", srv.port(), "u");
    auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source("/top", true)}), local.string()));
    auto end = wait_end(h, id);
    EXPECT_EQ(end["state"], "erreur");
    // The error text is the one too_deep_text gives for a depth of 16.
    EXPECT_EQ(end["error"], sftp::too_deep_text(16));
  }
  // The server answers each folder's listing once per session: a new one.
  ChangedLimits endless([](sftp::Limits& l) { l.max_depth = 1u << 30; });
  HostileSftpd srv("deep-tree");
  Harness h;
  auto conn = connect_key(h, "hostile", srv.port(), "u");
  auto listings = [&] {
    // The leading "|" lets the log's first entry match "|OPENDIR " just like the later ones.
    auto log = "|" + srv.control("log");
    std::size_t n = 0;
    // Each search restarts one character past the last match, so every OPENDIR in the log is
    // counted once.
    for (auto at = log.find("|OPENDIR "); at != std::string::npos; at = log.find("|OPENDIR ", at + 1)) ++n;
    return n;
  };
  auto id = start_transfer(h, start_args("sftp", conn, false, Json::array({source("/top", true)}), local.string()));
  // Twenty listings show that planning is well under way before the cancel is sent.
  ASSERT_TRUE(pump_until([&] { return listings() >= 20; }, std::chrono::seconds(60)));
  h.ok("transfer_cancel", {{"id", id}});
  auto end = wait_end(h, id, std::chrono::seconds(20));
  EXPECT_EQ(end["state"], "annule") << end.dump();
  // No file was ever planned, so nothing was counted and nothing was copied.
  EXPECT_EQ(end["files_total"], 0u);
  EXPECT_TRUE(sfs::is_empty(local));
}

}  // namespace
