// The clean-up that rides on FTP listings judges ages on the server's own
// clock, never takes what an upload of this process is filling, and judges
// a private folder by the files in it; where it cannot learn the server's
// clock it removes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <set>
#include <string>

#include "../transfer/pipe_source.hpp"
#include "../transfer/transfer_fixture.hpp"
#include "fs/kept_copy.hpp"
#include "ftp_command_fixture.hpp"

namespace tarnel::test {
namespace leftover_clock_test {

namespace sfs = std::filesystem;

constexpr long kDay = 24 * 3600;

// Sets the times of `p` (a file or a folder) `seconds` before now, as the
// file system counts (not as a late server does).
void set_age(const sfs::path& p, long seconds) {
  const time_t t = ::time(nullptr) - seconds;
  struct utimbuf times{t, t};
  ASSERT_EQ(::utime(p.c_str(), &times), 0) << p;
}

ino_t inode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The names under `dir` that start with ".tarnel-", with those in its
// folders of such names ("x.dir/y.part").
std::set<std::string> own_names_under(const sfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    const auto rel = sfs::relative(e.path(), dir).string();
    if (rel.starts_with(".tarnel-")) out.insert(rel);
  }
  return out;
}

// The temporary file an upload fills under `dir` (beside its destination or
// in a private folder) once it holds some bytes; empty until then.
sfs::path live_temporary(const sfs::path& dir) {
  for (const auto& e : sfs::recursive_directory_iterator(dir)) {
    const auto name = e.path().filename().string();
    if (name.starts_with(".tarnel-") && name.ends_with(".part") && e.is_regular_file() && e.file_size() > 0) {
      return e.path();
    }
  }
  return {};
}

std::set<std::string> listed_names(const Json& listing) {
  std::set<std::string> out;
  for (const auto& e : listing) out.insert(e["name"].get<std::string>());
  return out;
}

// A listing of the destination's folder (ftp_list, on the session's own
// connection) while an upload into it runs on the transfer's connection:
// on a server whose clock is two days late, where the file the upload
// fills looks two days old to this machine, and in a private folder whose
// own time is two days old while the file in it grows. The listing takes
// nothing of the upload, which ends with the file replaced by the new one
// (renamed over it, not written in place).
TEST(FtpLeftoverClock, AListingDuringAnUploadTakesNothingOfIt) {
  Profile prof;
  Harness h;
  struct Row {
    const char* what;
    long clock_behind;
    bool private_folder;  // the old file is more private than new files: the new one fills a private folder
  };
  const Row rows[] = {{"clock two days late", 2 * kDay, false}, {"private folder two days old", 0, true}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Pyftpd::Options o;
    o.clock_behind = row.clock_behind;
    Pyftpd srv(o);
    const auto up = srv.root() / "up";
    write_file(up / "f.txt", "the old text\n");
    ::chmod((up / "f.txt").c_str(), row.private_folder ? 0600 : 0644);
    const auto before = inode_of(up / "f.txt");
    const std::string client = "f" + std::to_string(++n);
    put_ftp_client(client, srv.port(), "aucun");
    const auto conn = ftp_connect_ok(h, client);
    const auto local = fresh_dir("ftp-leftover-clock-" + std::to_string(n));
    PipeSource pipe(local / "f.txt");
    const auto id = start_transfer(
        h, start_args("ftp", conn, true, Json::array({source((local / "f.txt").string(), false)}), "/up"));
    ASSERT_TRUE(pipe.write(300000));
    sfs::path temp;
    ASSERT_TRUE(pump_until([&] { return !(temp = live_temporary(up)).empty(); }, std::chrono::seconds(30)));
    EXPECT_EQ(temp.parent_path() != up, row.private_folder) << temp;
    if (row.private_folder) set_age(temp.parent_path(), 2 * kDay);

    EXPECT_EQ(listed_names(h.ok("ftp_list", {{"conn", conn}, {"path", "/up"}})), std::set<std::string>{"f.txt"});
    EXPECT_TRUE(sfs::exists(temp)) << temp;

    ASSERT_TRUE(pipe.write(300000));
    pipe.close();
    const auto end = wait_end(h, id);
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_TRUE(read_file(up / "f.txt") == std::string(600000, 'p'));
    EXPECT_NE(inode_of(up / "f.txt"), before);
    EXPECT_EQ(own_names_under(up), std::set<std::string>{});
    EXPECT_FALSE(sfs::exists(fs::kept_copies_dir()));
  }
}

// What copies of other processes left, judged by the listing's clean-up on
// the server's clock (two days late here): a temporary file an hour old by
// that clock stays, one three days old goes; a private folder three days
// old stays while the file in it is an hour old, and goes when that file is
// old too, or when it is empty. A server where the clock cannot be learnt
// (it takes no file of a temporary name) keeps them all.
TEST(FtpLeftoverClock, LeftoversAreAgedOnTheServersClockOrKept) {
  Profile prof;
  Harness h;
  struct Row {
    const char* what;
    const char* fault;
    bool clock_learnt;
  };
  const Row rows[] = {{"clock learnt", "", true}, {"clock not learnt", "deny-hidden-stor", false}};
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Pyftpd::Options o;
    o.clock_behind = 2 * kDay;
    o.fault = row.fault;
    Pyftpd srv(o);
    const auto up = srv.root() / "up";
    write_file(up / "page.php", "page");
    // Ages by the server's clock, which shows times two days earlier.
    struct Left {
      std::string path;
      long age;  // by the server's clock
      bool goes;
    };
    const Left left[] = {
        {".tarnel-aaaaaaaaaa.part", 3600, false},
        {".tarnel-bbbbbbbbbb.part", 3 * kDay, true},
        {".tarnel-cccccccccc.dir/.tarnel-eeeeeeeeee.part", 3600, false},
        {".tarnel-cccccccccc.dir", 3 * kDay, false},
        {".tarnel-dddddddddd.dir/.tarnel-ffffffffff.part", 3 * kDay, true},
        {".tarnel-dddddddddd.dir", 3 * kDay, true},
        {".tarnel-gggggggggg.dir", 3 * kDay, true},
    };
    for (const auto& l : left) {
      if (l.path.ends_with(".dir")) {
        sfs::create_directories(up / l.path);
      } else {
        write_file(up / l.path, "left");
      }
    }
    for (const auto& l : left) set_age(up / l.path, l.age + 2 * kDay);
    const std::string client = "c" + std::to_string(++n);
    put_ftp_client(client, srv.port(), "aucun");
    const auto conn = ftp_connect_ok(h, client);

    EXPECT_EQ(listed_names(h.ok("ftp_list", {{"conn", conn}, {"path", "/up"}})), std::set<std::string>{"page.php"});
    std::set<std::string> expected;
    for (const auto& l : left) {
      if (!l.goes || !row.clock_learnt) expected.insert(l.path);
    }
    EXPECT_EQ(own_names_under(up), expected);
  }
}

}  // namespace leftover_clock_test
}  // namespace tarnel::test
