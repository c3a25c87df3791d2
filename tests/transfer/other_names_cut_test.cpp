// The check of a file's other names (an extra name in a one-entry folder of
// the program's own beside it) leaves nothing behind: an upload killed
// while its bytes flow leaves the file with its one name, so the next
// session replaces it through a new file and a deletion frees its bytes. A
// folder of the check that a cut left anyway is known by its name: the next
// listing of its folder removes it, and so does the next save there, which
// does not count it among the file's names.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace other_names_cut_test {

namespace sfs = std::filesystem;

struct stat lstat_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The files under `root` (hidden ones and those in hidden folders
// included) whose content holds `marker`.
std::set<std::string> holding(const sfs::path& root, const std::string& marker) {
  std::set<std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && !e.is_symlink() && read_file(e.path()).find(marker) != std::string::npos) {
      out.insert(sfs::relative(e.path(), root).string());
    }
  }
  return out;
}

// The temporary file an upload fills in `dir`, with at least `bytes` in it.
// The upload's other temporary names come and go meanwhile: one gone
// between the listing and its size is not it.
bool filling(const sfs::path& dir, std::uintmax_t bytes) {
  std::error_code ec;
  for (const auto& e : sfs::directory_iterator(dir, ec)) {
    const auto name = e.path().filename().string();
    std::error_code gone;
    if (!name.starts_with(".tarnel-") || !e.is_regular_file(gone)) continue;
    const auto size = e.file_size(gone);
    if (!gone && size >= bytes) return true;
  }
  return false;
}

// This test program again, in a child process, running the disabled task
// below with `task` (words separated by tabs).
Child task_child(const std::string& task) {
  const std::string self = sfs::read_symlink("/proc/self/exe").string();
  return Child({self, "--gtest_also_run_disabled_tests", "--gtest_filter=OtherNamesCutChild.DISABLED_Task"},
               {{"TARNEL_TEST_ROOT", temp_root().string()}, {"TARNEL_OTHER_NAMES_CUT", task}}, true);
}

// Whether the child writes the line `line` (after test framework's own).
bool said(Child& child, const std::string& line) {
  for (int lines = 0; lines < 200; ++lines) {
    const auto got = child.read_line(60000);
    if (got == line) return true;
    if (got.empty()) return false;
  }
  return false;
}

// An upload over a file of one name, killed (SIGKILL, in a child process)
// once a megabyte of its new content is on the server, the server then
// frozen: the file still has one name, the next session's save replaces it
// with a new file, and once that file is deleted neither its old bytes nor
// its new ones stay under any name.
TEST(SftpOtherNamesCut, KilledUploadLeavesNoSecondName) {
  Profile prof;
  Harness h;
  AsyncSshd srv({});
  const auto dir = srv.root() / "up";
  const auto file = dir / "f.txt";
  write_file(file, "the old bytes, marker-old\n");
  const auto local = fresh_dir("other-names-cut");
  write_file(local / "f.txt", std::string(4u << 20, 'n'));
  put_client("cut", "Serveur", srv.port(), "u", KeySet::get().user_ed25519.string());
  ASSERT_EQ(srv.control("freeze-after-writes 1000000"), "ok");
  {
    Child child = task_child("upload\tcut\t" + (local / "f.txt").string() + "\t/up");
    ASSERT_TRUE(said(child, "STARTED"));
    ASSERT_TRUE(pump_until([&] { return filling(dir, 1000000); }, std::chrono::seconds(60)));
    ::kill(child.pid(), SIGKILL);
    child.stop();
  }
  ASSERT_EQ(srv.control("thaw"), "ok");
  EXPECT_EQ(lstat_of(file).st_nlink, 1u);

  auto conn = connect_key(h, "cut", srv.port(), "u");
  const auto before = lstat_of(file).st_ino;
  h.ok("sftp_write", write_args(conn, "/up/f.txt", "the new text, marker-new\n"));
  EXPECT_NE(lstat_of(file).st_ino, before);
  EXPECT_EQ(lstat_of(file).st_nlink, 1u);
  EXPECT_EQ(holding(srv.root(), "marker-old"), std::set<std::string>{});
  h.ok("sftp_delete", conn_path(conn, "/up/f.txt"));
  EXPECT_EQ(holding(srv.root(), "marker-"), std::set<std::string>{});
}

// Folders of the check that a cut left (a ".part" folder holding "n", a
// name of a file beside it), on OpenSSH's server: a save of a file whose
// only other name is such a folder replaces it with a new file; a file with
// a real second name as well is written in place and keeps that one; a
// listing removes them. A ".part" folder holding no "n", or something else
// besides, is no folder of the check and stays.
TEST(SftpOtherNamesCut, LeftFoldersOfTheCheckGoAndCountForNothing) {
  Profile prof;
  Harness h;
  Sshd d;
  auto conn = connect_key(h, "k", d.port(), d.user());
  enum class Way { Save, List };
  struct Row {
    const char* folder;
    Way way;
    bool twin;  // the file has a real second name too
  };
  const Row rows[] = {{"only", Way::Save, false}, {"twin", Way::Save, true}, {"listed", Way::List, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.folder);
    const auto dir = d.root() / row.folder;
    const auto file = dir / "f.txt";
    write_file(file, "old\n");
    if (row.twin) sfs::create_hard_link(file, dir / "f-twin.txt");
    for (const char* left : {".tarnel-aaaaaaaaaa.part", ".tarnel-bbbbbbbbbb.part"}) {
      sfs::create_directories(dir / left);
      sfs::create_hard_link(file, dir / left / "n");
    }
    // Not folders of the check.
    sfs::create_directories(dir / ".tarnel-cccccccccc.part");
    write_file(dir / ".tarnel-dddddddddd.part" / "x", "x");
    const auto before = lstat_of(file).st_ino;
    const std::string path = (dir / "f.txt").string();
    if (row.way == Way::Save) {
      h.ok("sftp_write", write_args(conn, path, "new\n"));
      EXPECT_EQ(read_file(file), "new\n");
      EXPECT_EQ(lstat_of(file).st_ino == before, row.twin);
      if (row.twin) {
        EXPECT_EQ(read_file(dir / "f-twin.txt"), "new\n");
      }
    } else {
      Json listed = h.ok("sftp_list", conn_path(conn, dir.string()));
      ASSERT_EQ(listed.size(), 1u) << listed.dump();
      EXPECT_EQ(listed[0]["name"], "f.txt");
    }
    // The folder's clean-up, started by the save, may be the one that
    // removes them.
    const std::set<std::string> kept = {".tarnel-cccccccccc.part", ".tarnel-dddddddddd.part"};
    EXPECT_TRUE(pump_until([&] { return sfs::exists(dir / ".tarnel-aaaaaaaaaa.part") == false &&
                                        sfs::exists(dir / ".tarnel-bbbbbbbbbb.part") == false; },
                           std::chrono::seconds(30)));
    EXPECT_EQ(staged_left(dir), std::vector<std::string>(kept.begin(), kept.end()));
    EXPECT_EQ(read_file(dir / ".tarnel-dddddddddd.part" / "x"), "x");
    EXPECT_EQ(lstat_of(file).st_nlink, row.twin ? 2u : 1u);
  }
}

// The child's side of the tests above, run only in a child process.
TEST(OtherNamesCutChild, DISABLED_Task) {
  const char* task = ::getenv("TARNEL_OTHER_NAMES_CUT");
  ASSERT_NE(task, nullptr);
  std::vector<std::string> words;
  std::stringstream ss(task);
  for (std::string w; std::getline(ss, w, '\t');) words.push_back(w);
  ASSERT_EQ(words.size(), 4u);
  ASSERT_EQ(words[0], "upload");
  Harness h;
  Json a = Json::object();
  a["clientId"] = words[1];
  a["password"] = nullptr;
  const auto conn = h.ok("sftp_connect", a)["conn"].get<std::uint32_t>();
  start_transfer(h, start_args("sftp", conn, true, Json::array({source(words[2], false)}), words[3]));
  std::cout << "STARTED" << std::endl;
  // Until the parent kills it (the bound only guards against a hang).
  pump_until([] { return false; }, std::chrono::seconds(120));
}

}  // namespace other_names_cut_test
