// Deleting moves to the user's trash; where there is none, nothing is
// deleted.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <filesystem>
#include <linux/magic.h>

#include "fs_helpers.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

// The trash the checks read: "Trash" under XDG_DATA_HOME, with the moved entries in files/ and one
// "<name>.trashinfo" each in info/.
stdfs::path trash_dir() { return stdfs::path(getenv("XDG_DATA_HOME")) / "Trash"; }

TEST(DeletePath, FileAndFolderGoToTheTrash) {
  Harness h;
  auto d = fresh_dir("trash");
  put(d / "doomed.txt", "restore me");
  stdfs::create_directories(d / "folder" / "inner");
  put(d / "folder" / "inner" / "x", "X");

  // Success answers null; the info file records the absolute original path and a deletion date.
  EXPECT_TRUE(h.ok("delete_path", {{"path", (d / "doomed.txt").string()}}).is_null());
  EXPECT_FALSE(stdfs::exists(d / "doomed.txt"));
  EXPECT_EQ(get(trash_dir() / "files" / "doomed.txt"), "restore me");
  auto info = get(trash_dir() / "info" / "doomed.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + (d / "doomed.txt").string()), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos) << info;

  // A folder moves whole, its contents with it.
  h.ok("delete_path", {{"path", (d / "folder").string()}});
  EXPECT_FALSE(stdfs::exists(d / "folder"));
  EXPECT_EQ(get(trash_dir() / "files" / "folder" / "inner" / "x"), "X");
  EXPECT_TRUE(stdfs::exists(trash_dir() / "info" / "folder.trashinfo"));
}

TEST(DeletePath, RelativePathIsMadeAbsolute) {
  Harness h;
  auto d = fresh_dir("trash-rel");
  put(d / "rel.txt", "r");
  auto cwd = stdfs::current_path();
  // Run from inside d so "rel.txt" resolves there; the old working folder is restored before the
  // checks.
  stdfs::current_path(d);
  h.ok("delete_path", {{"path", "rel.txt"}});
  stdfs::current_path(cwd);
  EXPECT_FALSE(stdfs::exists(d / "rel.txt"));
  auto info = get(trash_dir() / "info" / "rel.txt.trashinfo");
  EXPECT_NE(info.find("Path=" + (d / "rel.txt").string()), std::string::npos) << info;
}

TEST(DeletePath, FailuresDeleteNothing) {
  Harness h;
  auto d = fresh_dir("trash-fail");
  // A missing path fails with some message.
  EXPECT_FALSE(h.err("delete_path", {{"path", (d / "missing").string()}}).empty());
  // "x/.." would name the folder's parent.
  stdfs::create_directory(d / "x");
  EXPECT_EQ(h.err("delete_path", {{"path", (d / "x" / "..").string()}}), "Chemin invalide");
  // Refused before anything moved: the folder is still there.
  EXPECT_TRUE(stdfs::exists(d / "x"));
}

TEST(DeletePath, NoTrashOnTmpfsMeansNoDelete) {
  struct statfs sfs;
  // Only run where /dev/shm is a tmpfs, which has no trash of its own.
  if (::statfs("/dev/shm", &sfs) != 0 || sfs.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "/dev/shm is not a tmpfs here";
  }
  Harness h;
  std::string tmpl = "/dev/shm/tarnel-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  stdfs::path d = tmpl;
  put(d / "kept.txt", "still here");
  // With no trash on that file system the deletion fails, and the file stays with its content.
  auto error = h.err("delete_path", {{"path", (d / "kept.txt").string()}});
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(get(d / "kept.txt"), "still here");
  stdfs::remove_all(d);
}

}  // namespace
}  // namespace tarnel::test
