// Saves over SFTP replace the file as uploads do: a save that fails leaves
// the old text, or the whole new one, or says that the file holds part of
// it; the owner, mode, links and other names of the file are kept; the
// guard by modification time works as before.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs/staged_file.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

struct stat stat_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

// Gives `p` (what it names) a modification time long past, so that a save
// made now has another one.
void make_old(const sfs::path& p) {
  timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// Over OpenSSH's sshd: each file saved after a read keeps what it is, the
// save answers the new time, and a save with the time of the earlier read
// gets "CONFLIT" and changes nothing. Each save learns the link counts from
// the listing made beside it: a file that gained a second name after an
// earlier save into its folder keeps it too.
TEST(SftpSave, KeepsOwnerLinksAndOtherNamesOnOpenSsh) {
  Sshd d;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", d.port(), d.user());
  const auto dir = d.root() / "save", far = d.root() / "far";
  sfs::create_directories(dir);
  sfs::create_directories(far);
  const bool root = ::geteuid() == 0;
  write_file(dir / "one.txt", "old one");
  sfs::create_hard_link(dir / "one.txt", dir / "one-twin.txt");
  write_file(dir / "plain.txt", "old plain");
  write_file(dir / "owned.txt", "old owned");
  if (root) {
    ASSERT_EQ(::chown((dir / "owned.txt").c_str(), 4242, 4343), 0);
  }
  ::chmod((dir / "owned.txt").c_str(), 0640);
  write_file(far / "target.txt", "old target");
  sfs::create_symlink(far / "target.txt", dir / "link.txt");
  write_file(dir / "three.txt", "old three");
  sfs::create_hard_link(dir / "three.txt", far / "three-twin.txt");

  enum class Kind { HardLink, Plain, Owned, Link };
  struct Row {
    const char* name;
    Kind kind;
    sfs::path written;     // the file that receives the text
    sfs::path other_name;  // a hard link or the symbolic link
    bool linked_now = false;  // the hard link is made just before this save
  };
  const Row rows[] = {
      {"one.txt", Kind::HardLink, dir / "one.txt", dir / "one-twin.txt"},
      {"plain.txt", Kind::Plain, dir / "plain.txt", {}},
      {"owned.txt", Kind::Owned, dir / "owned.txt", {}},
      {"link.txt", Kind::Link, far / "target.txt", dir / "link.txt"},
      {"three.txt", Kind::HardLink, dir / "three.txt", far / "three-twin.txt"},
      {"later.txt", Kind::HardLink, dir / "later.txt", dir / "later-twin.txt", true},
  };
  write_file(dir / "later.txt", "old later");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.linked_now) sfs::create_hard_link(row.written, row.other_name);
    const std::string path = (dir / row.name).string();
    make_old(row.written);
    const auto before = stat_of(row.written);
    const auto read = h.ok("sftp_read", conn_path(conn, path))["mtime"].get<std::uint64_t>();
    const std::string text = std::string("new ") + row.name;
    const auto saved = h.ok("sftp_write", write_args(conn, path, text, read));
    const auto after = stat_of(row.written);
    EXPECT_EQ(saved.get<std::uint64_t>(), std::uint64_t(after.st_mtime) * 1000);
    EXPECT_EQ(read_file(row.written), text);
    switch (row.kind) {
      case Kind::HardLink:
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(read_file(row.other_name), text);
        EXPECT_EQ(after.st_nlink, 2u);
        break;
      case Kind::Plain:
        // Replaced by a new file, not written over.
        EXPECT_NE(after.st_ino, before.st_ino);
        break;
      case Kind::Owned:
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(after.st_mode & 07777, 0640u);
        if (root) {
          EXPECT_EQ(after.st_uid, 4242u);
        }
        break;
      case Kind::Link:
        EXPECT_TRUE(sfs::is_symlink(row.other_name));
        EXPECT_EQ(sfs::read_symlink(row.other_name), far / "target.txt");
        break;
    }
    EXPECT_EQ(h.err("sftp_write", write_args(conn, path, "stale", read)), "CONFLIT");
    EXPECT_EQ(read_file(row.written), text);
  }
  EXPECT_EQ(staged_left(dir), std::vector<std::string>{});
  EXPECT_EQ(staged_left(far), std::vector<std::string>{});
}

// A file of two names in a folder of 12,000 entries keeps both when saved,
// wherever the listing would bring its entry: the one the server lists last
// is saved. A server with "hardlink@openssh.com" is asked with an extra name
// in a folder of one entry, and the save does not list the file's folder;
// one without has its folder read until the file's entry.
TEST(SftpSave, OtherNamesKeptInLargeFolders) {
  Profile prof;
  // The Python server lists the 12,000 entries twice at once (the save's
  // search for the file's entry and the folder's clean-up), each entry
  // looked up: on a loaded machine an answer comes later than the program's
  // time for one request, which is not what this test is about.
  ChangedLimits lim([](sftp::Limits& l) { l.request = sftp::Millis(120000); });
  Harness h;
  h.reply_wait = std::chrono::minutes(3);
  constexpr int kEntries = 12000;
  enum class Server { OpenSsh, Asyncssh, NoHardlink };
  int n = 0;
  for (const auto server : {Server::OpenSsh, Server::Asyncssh, Server::NoHardlink}) {
    SCOPED_TRACE(static_cast<int>(server));
    std::unique_ptr<Sshd> d;
    std::unique_ptr<AsyncSshd> a;
    sfs::path root;
    if (server == Server::OpenSsh) {
      d = std::make_unique<Sshd>();
      root = d->root();
    } else {
      std::vector<std::string> args;
      if (server == Server::NoHardlink) args.push_back("--no-hardlink");
      a = std::make_unique<AsyncSshd>(args);
      root = a->root();
    }
    const auto dir = root / "many";
    sfs::create_directories(dir);
    for (int i = 0; i < kEntries; ++i) {
      const auto p = dir / ("f" + std::to_string(i) + ".txt");
      int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    // The entry the server lists last: the folder's own order for OpenSSH,
    // the names' order for the asyncssh server.
    std::string last;
    if (d) {
      for (const auto& e : sfs::directory_iterator(dir)) last = e.path().filename().string();
    } else {
      last = "zz-last.txt";
    }
    write_file(dir / last, "old");
    sfs::create_hard_link(dir / last, root / "twin.txt");
    const auto id = "c" + std::to_string(++n);
    auto conn = d ? connect_key(h, id, d->port(), d->user()) : connect_key(h, id, a->port(), "u");
    const std::string path = d ? (dir / last).string() : "/many/" + last;
    if (a) a->control("clearlog");
    h.ok("sftp_write", write_args(conn, path, "new text"));
    EXPECT_EQ(read_file(root / "twin.txt"), "new text");
    EXPECT_EQ(stat_of(dir / last).st_nlink, 2u);
    EXPECT_EQ(staged_left(dir), std::vector<std::string>{});
    if (a) {
      // The folder's clean-up lists it once, beside the save; only the
      // server without the extra name has it listed for the save itself.
      const std::size_t expected = server == Server::NoHardlink ? 2 : 1;
      auto listed = [&] { return requests_logged(*a, {"OPENDIR"}); };
      EXPECT_TRUE(pump_until([&] { return listed().size() >= expected; }));
      EXPECT_EQ(listed().size(), expected) << ::testing::PrintToString(listed());
    }
  }
}

// Over the asyncssh server with faults: each save of 3 MiB over an older
// file either writes the whole new text (in place where the server leaves
// no other way, else through a new file) or fails with the old text kept (a
// file written in place gets its old bytes and time back). Cuts are followed
// by a reconnection and a second run; no temporary or set-aside file stays.
TEST(SftpSave, FailedSavesKeepTheOldTextOrSaySo) {
  Profile prof;
  Harness h;
  enum class End { Whole, Old };
  struct Row {
    const char* name;
    std::vector<std::string> args;
    const char* control;  // sent to the server after the read
    End end;
    bool in_place;      // Whole: the old file's own inode holds the text
    std::string error;  // Old: the exact text, when it is known
  };
  const std::string kept = tarnel::fs::old_file_kept_text("Permission denied: rename refused by the test");
  const Row rows[] = {
      {"no posix-rename", {"--no-posix-rename"}, "", End::Whole, false, ""},
      {"renames refused", {"--refuse-rename"}, "", End::Whole, true, ""},
      {"temporary name refused", {"--refuse-prefix", ".tarnel-"}, "", End::Whole, true, ""},
      // The empty file that learns the bits of new files is made all the
      // same, and goes.
      {"bits of a new file refused", {"--refuse-open-mode"}, "", End::Whole, true, ""},
      {"cut between the two renames",
       {"--no-posix-rename", "--fault", "drop-at-rename", "--fault-file", "f.bin"},
       "",
       End::Whole,
       false,
       ""},
      {"new file refused the name",
       {"--no-posix-rename", "--fault", "rename-part", "--fault-file", "f.bin"},
       "",
       End::Old,
       false,
       kept},
      {"cut in every run", {}, "drop-every 1000000", End::Old, false, ""},
      {"cut in every run, written in place", {"--refuse-prefix", ".tarnel-"}, "drop-every 1000000", End::Old, true,
       ""},
  };
  const std::string old_text = "the old text, which must survive\n";
  const std::string text(3u << 20, 'p');
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    AsyncSshd srv(row.args);
    const auto file = srv.root() / "f.bin";
    write_file(file, old_text);
    make_old(file);
    const auto inode = stat_of(file).st_ino;
    auto conn = connect_key(h, "a" + std::to_string(++n), srv.port(), "u");
    const auto read = h.ok("sftp_read", conn_path(conn, "/f.bin"))["mtime"].get<std::uint64_t>();
    if (*row.control) {
      EXPECT_EQ(srv.control(row.control), "ok");
    }
    const auto reconnections = statuses(h).size();
    auto out = start(h, "sftp_write", write_args(conn, "/f.bin", text, read));
    ASSERT_TRUE(pump_until([&] { return out->done; }, std::chrono::seconds(120)));
    EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
    if (*row.control) {
      EXPECT_GT(statuses(h).size(), reconnections);
    }
    switch (row.end) {
      case End::Whole:
        ASSERT_TRUE(out->ok) << out->error;
        EXPECT_EQ(read_file(file), text);
        EXPECT_EQ(stat_of(file).st_ino == inode, row.in_place);
        EXPECT_EQ(Json::parse(out->json).get<std::uint64_t>(), std::uint64_t(stat_of(file).st_mtime) * 1000);
        break;
      case End::Old:
        ASSERT_FALSE(out->ok);
        EXPECT_FALSE(out->error.empty());
        if (!row.error.empty()) {
          EXPECT_EQ(out->error, row.error);
        }
        EXPECT_EQ(read_file(file), old_text);
        // Written in place, then given its old bytes and time back: the
        // time the editor read still holds.
        EXPECT_EQ(std::uint64_t(stat_of(file).st_mtime) * 1000, read);
        if (row.in_place) {
          EXPECT_EQ(stat_of(file).st_ino, inode);
        }
        break;
    }
  }
}

// The link count of a READDIR long name, in the forms OpenSSH's server and
// asyncssh's give, and in none else.
TEST(SftpSave, LinkCountOfLongNames) {
  const struct {
    const char* long_name;
    std::uint32_t links;
  } cases[] = {
      {"-rw-r--r--    2 root     root           12 Dec 15 14:47 f.txt", 2},
      {"-rw-r--r--    1 root     root           12 Dec 15 14:47 f.txt", 1},
      {"drwxr-sr-t  123 u        g            4096 Jan  1  2020 d", 123},
      {"-rw-r--r--+   3 root     root           12 Dec 15 14:47 acl", 3},
      {"-rw-r--r--    7 u        u              1 Dec 15 14:47 ", 7},
      {"-rw-r--r--    4294967295 u u 1 Dec 15 14:47 f", 4294967295u},
      {"-rw-r--r--    4294967296 u u 1 Dec 15 14:47 f", 0},
      {"-rw-r--r--    99999999999 u u 1 Dec 15 14:47 f", 0},
      {"-rw-r--r--         u        u              1 Dec 15 14:47 f", 0},
      {"-rw-r--r--2 u u", 0},
      {"-rw-r--r--    2", 0},
      {"f.txt", 0},
      {"", 0},
      {"xrw-r--r--    2 u u 1 Dec 15 14:47 f", 0},
      {"-rw-r--r-    2 u u 1 Dec 15 14:47 f", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(sftp::links_of_long_name(c.long_name), c.links) << c.long_name;
}

}  // namespace
