// Saving, creating and renaming local files through the commands, and the
// safety of the temporary file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fs/local.hpp"
#include "fs/staged_file.hpp"
#include "fs_helpers.hpp"
#include "lib/command.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using Json = tarnel::Json;

std::uint64_t mtime_of(Harness& h, const stdfs::path& p) {
  return h.ok("read_file", {{"path", p.string()}})["mtime"].get<std::uint64_t>();
}

Json save(const stdfs::path& p, const std::string& content, const Json& expected,
          const std::string& encoding = "utf-8") {
  return {{"path", p.string()}, {"content", content}, {"encoding", encoding},
          {"expectedMtime", expected}};
}

// Nothing but the listed names in the folder (no temporary file left).
void expect_only(const stdfs::path& dir, std::set<std::string> names) {
  std::set<std::string> got;
  for (auto& e : stdfs::directory_iterator(dir)) got.insert(e.path().filename().string());
  EXPECT_EQ(got, names);
}

TEST(WriteFile, ModificationTimeGuard) {
  Harness h;
  auto d = fresh_dir("guard");
  auto f = d / "f.txt";
  put(f, "old");
  set_mtime_ns(f, 1609459200123456789LL);
  auto seen = mtime_of(h, f);
  ASSERT_EQ(seen, 1609459200123u);

  // Another time: refused, file unchanged.
  EXPECT_EQ(h.err("write_file", save(f, "mine", seen + 1)), "CONFLIT");
  EXPECT_EQ(h.err("write_file", save(f, "mine", seen - 1)), "CONFLIT");
  EXPECT_EQ(get(f), "old");

  // The time last seen (sub-millisecond digits dropped on both sides): saved,
  // and the answer is the file's new time.
  auto now = h.ok("write_file", save(f, "new", seen));
  EXPECT_EQ(get(f), "new");
  EXPECT_EQ(now.get<std::uint64_t>(), mtime_of(h, f));
  EXPECT_NE(now.get<std::uint64_t>(), seen);

  // Null skips the check.
  set_mtime_ns(f, 5'000'000'000LL);
  EXPECT_TRUE(h.ok("write_file", save(f, "forced", nullptr)).is_number_unsigned());
  EXPECT_EQ(get(f), "forced");
  // So does a missing key.
  EXPECT_TRUE(h.ok("write_file", {{"path", f.string()}, {"content", "x"}, {"encoding", ""}})
                  .is_number_unsigned());

  // A file deleted meanwhile is no conflict: it is created again.
  stdfs::remove(f);
  h.ok("write_file", save(f, "back", seen));
  EXPECT_EQ(get(f), "back");
  expect_only(d, {"f.txt"});
}

TEST(WriteFile, Encodings) {
  Harness h;
  auto d = fresh_dir("enc");
  auto f = d / "f.txt";
  h.ok("write_file", save(f, "\xC3\xA9", nullptr, "latin-1"));
  EXPECT_EQ(get(f), "\xE9");
  EXPECT_EQ(h.err("write_file", save(f, "5 \xE2\x82\xAC", nullptr, "latin-1")),
            "« \xE2\x82\xAC » n'existe pas en Latin-1.");
  EXPECT_EQ(get(f), "\xE9");
  for (const char* enc : {"utf-8", "UTF-8", ""}) {
    h.ok("write_file", save(f, "\xEF\xBB\xBF" "caf\xC3\xA9\r\n", nullptr, enc));
    EXPECT_EQ(get(f), "\xEF\xBB\xBF" "caf\xC3\xA9\r\n") << enc;
  }
  // A round trip keeps a Latin-1 file Latin-1.
  put(f, "caf\xE9");
  auto fc = h.ok("read_file", {{"path", f.string()}});
  h.ok("write_file", save(f, fc["content"].get<std::string>() + "s", fc["mtime"],
                          fc["encoding"].get<std::string>()));
  EXPECT_EQ(get(f), "caf\xE9s");
}

TEST(WriteFile, KeepsModeAndOwner) {
  Harness h;
  auto d = fresh_dir("mode");
  auto f = d / "f.txt";
  put(f, "x");
  ASSERT_EQ(::chmod(f.c_str(), 0640), 0);
  h.ok("write_file", save(f, "y", nullptr));
  EXPECT_EQ(mode_of(f), 0640u);
  ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  h.ok("write_file", save(f, "z", nullptr));
  EXPECT_EQ(mode_of(f), 0755u);
  expect_only(d, {"f.txt"});
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the owner part needs root to give the file another owner";
  }
  ASSERT_EQ(::chown(f.c_str(), 1234, 4321), 0);
  h.ok("write_file", save(f, "w", nullptr));
  struct stat st;
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
}

TEST(WriteFile, FailuresLeaveTheTargetAlone) {
  Harness h;
  auto d = fresh_dir("wfail");
  for (std::string p : {std::string(""), std::string("/"), (d / "..").string()}) {
    EXPECT_EQ(h.err("write_file", save(p, "x", nullptr)), "Chemin invalide") << p;
  }
  // The encoding is checked before the path.
  EXPECT_EQ(h.err("write_file", save("", "\xE2\x82\xAC", nullptr, "latin-1")),
            "« \xE2\x82\xAC » n'existe pas en Latin-1.");
  // A folder at the path: the rename fails, the temporary file goes.
  stdfs::create_directory(d / "sub");
  EXPECT_EQ(h.err("write_file", save(d / "sub", "x", nullptr)), "Is a directory (os error 21)");
  EXPECT_EQ(h.err("write_file", save(d / "none" / "f", "x", nullptr)),
            "No such file or directory (os error 2)");
  expect_only(d, {"sub"});
}

TEST(WriteFile, PlantedLinkAtTheTemporaryName) {
  Harness h;
  auto d = fresh_dir("plant");
  auto victim = fresh_dir("plant-victim") / "victim";
  put(victim, "precious");
  put(d / "f.txt", "old");
  // The temporary name is random: a link planted under any guessable name
  // is neither followed nor touched.
  stdfs::create_symlink(victim, d / ".f.txt.quilvane-tmp");
  stdfs::create_symlink(victim, d / ".f.txt.tmp");
  h.ok("write_file", save(d / "f.txt", "new", nullptr));
  EXPECT_EQ(get(victim), "precious");
  EXPECT_EQ(get(d / "f.txt"), "new");
  EXPECT_FALSE(stdfs::is_symlink(d / "f.txt"));
  expect_only(d, {"f.txt", ".f.txt.quilvane-tmp", ".f.txt.tmp"});
}

TEST(WriteFile, ThroughSymbolicLinks) {
  Harness h;
  auto d = fresh_dir("links");
  stdfs::create_directory(d / "real");
  put(d / "real" / "target.txt", "old");
  ASSERT_EQ(::chmod((d / "real" / "target.txt").c_str(), 0600), 0);
  // A relative link, and a chain of two links.
  stdfs::create_symlink("real/target.txt", d / "link");
  stdfs::create_symlink("link", d / "link2");

  auto t = h.ok("write_file", save(d / "link2", "via chain", mtime_of(h, d / "link")));
  EXPECT_TRUE(stdfs::is_symlink(d / "link"));
  EXPECT_TRUE(stdfs::is_symlink(d / "link2"));
  EXPECT_EQ(get(d / "real" / "target.txt"), "via chain");
  EXPECT_EQ(mode_of(d / "real" / "target.txt"), 0600u);
  EXPECT_EQ(t.get<std::uint64_t>(), mtime_of(h, d / "real" / "target.txt"));
  expect_only(d, {"real", "link", "link2"});
  expect_only(d / "real", {"target.txt"});

  // The guard reads the target's time through the link.
  EXPECT_EQ(h.err("write_file", save(d / "link", "x", t.get<std::uint64_t>() + 5)), "CONFLIT");

  // A dangling link: the save creates the file it points to.
  stdfs::create_symlink("real/later.txt", d / "dangling");
  h.ok("write_file", save(d / "dangling", "born", nullptr));
  EXPECT_TRUE(stdfs::is_symlink(d / "dangling"));
  EXPECT_EQ(get(d / "real" / "later.txt"), "born");
}

TEST(WriteFile, ConcurrentSavesOfOneFile) {
  auto d = fresh_dir("race");
  auto f = (d / "f.txt").string();
  put(f, "start");
  constexpr int kWriters = 6;
  std::vector<std::string> contents;
  for (int i = 0; i < kWriters; ++i) contents.push_back(std::string(512 * 1024, char('a' + i)));
  std::vector<std::string> errors(kWriters);
  std::vector<std::thread> threads;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        try {
          fs::write_local_file(f, contents[i], "utf-8", std::nullopt);
        } catch (const CommandError& e) {
          errors[i] = e.what();
        }
      });
    }
    for (auto& t : threads) t.join();
    threads.clear();
    for (int i = 0; i < kWriters; ++i) EXPECT_EQ(errors[i], "") << "writer " << i;
    auto now = get(f);
    EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
        << "mixed content of " << now.size() << " bytes";
    expect_only(d, {"f.txt"});
  }
}

TEST(CreateFile, OnlyWhereNothingIs) {
  Harness h;
  auto d = fresh_dir("create");
  EXPECT_TRUE(h.ok("create_file", {{"path", (d / "new.txt").string()}}).is_null());
  EXPECT_TRUE(stdfs::is_regular_file(d / "new.txt"));
  EXPECT_EQ(get(d / "new.txt"), "");
  put(d / "full.txt", "keep");
  EXPECT_EQ(h.err("create_file", {{"path", (d / "full.txt").string()}}),
            "File exists (os error 17)");
  EXPECT_EQ(get(d / "full.txt"), "keep");
  EXPECT_EQ(h.err("create_file", {{"path", d.string()}}), "File exists (os error 17)");
  EXPECT_EQ(h.err("create_file", {{"path", (d / "no" / "f").string()}}),
            "No such file or directory (os error 2)");
  // A link at the path is not followed.
  stdfs::create_symlink(d / "elsewhere", d / "lnk");
  EXPECT_EQ(h.err("create_file", {{"path", (d / "lnk").string()}}), "File exists (os error 17)");
  EXPECT_FALSE(stdfs::exists(d / "elsewhere"));
}

TEST(CreateDir, OneFolderNoParents) {
  Harness h;
  auto d = fresh_dir("mkdir");
  EXPECT_TRUE(h.ok("create_dir", {{"path", (d / "sub").string()}}).is_null());
  EXPECT_TRUE(stdfs::is_directory(d / "sub"));
  EXPECT_EQ(h.err("create_dir", {{"path", (d / "sub").string()}}), "File exists (os error 17)");
  EXPECT_EQ(h.err("create_dir", {{"path", (d / "a" / "b").string()}}),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(d / "a"));
}

TEST(RenamePath, MovesAndRefusesTakenNames) {
  Harness h;
  auto d = fresh_dir("rename");
  put(d / "a.txt", "A");
  put(d / "b.txt", "B");
  stdfs::create_directories(d / "dir" / "inner");
  put(d / "dir" / "inner" / "x", "X");

  auto r = [&](const stdfs::path& from, const stdfs::path& to) {
    return Json{{"from", from.string()}, {"to", to.string()}};
  };
  EXPECT_EQ(h.err("rename_path", r(d / "a.txt", d / "b.txt")), "Un élément porte déjà ce nom.");
  EXPECT_EQ(h.err("rename_path", r(d / "a.txt", d / "dir")), "Un élément porte déjà ce nom.");
  EXPECT_EQ(get(d / "a.txt"), "A");
  EXPECT_EQ(get(d / "b.txt"), "B");
  // A dangling link at the new name is an entry too: it is not replaced.
  stdfs::create_symlink(d / "nowhere", d / "dangling");
  EXPECT_EQ(h.err("rename_path", r(d / "a.txt", d / "dangling")), "Un élément porte déjà ce nom.");
  EXPECT_TRUE(stdfs::is_symlink(d / "dangling"));

  EXPECT_TRUE(h.ok("rename_path", r(d / "a.txt", d / "c.txt")).is_null());
  EXPECT_EQ(get(d / "c.txt"), "A");
  EXPECT_FALSE(stdfs::exists(d / "a.txt"));
  // A whole folder, and a move into another folder.
  h.ok("rename_path", r(d / "dir", d / "moved"));
  EXPECT_EQ(get(d / "moved" / "inner" / "x"), "X");
  h.ok("rename_path", r(d / "c.txt", d / "moved" / "c.txt"));
  EXPECT_EQ(get(d / "moved" / "c.txt"), "A");

  EXPECT_EQ(h.err("rename_path", r(d / "gone", d / "new")),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnel::test

namespace tarnel::test {
namespace {

// A save that cannot be written whole (here: over the process's file size
// limit, as on a full disk) fails and leaves the old file and no temporary.
TEST(WriteFile, FailedWriteLeavesTheOldFileWhole) {
  Harness h;
  auto d = fresh_dir("efbig");
  auto f = d / "f.txt";
  put(f, "old content");
  std::string e;
  {
    FileSizeLimit limit(4096);
    e = h.err("write_file", save(f, std::string(100000, 'x'), nullptr));
  }
  EXPECT_FALSE(e.empty());
  EXPECT_EQ(get(f), "old content");
  expect_only(d, {"f.txt"});
}

}  // namespace
}  // namespace tarnel::test

namespace tarnel::test {
namespace {

// Only the program's own temporary names are taken for its own: a user's
// file that merely looks alike is never hidden or cleaned up.
TEST(StagedNames, OnlyTheProgramsOwnForm) {
  EXPECT_TRUE(fs::is_staged_name(fs::staged_name()));
  const std::pair<const char*, bool> cases[] = {
      {".tarnel-abcdefghij.part", true},  {".tarnel-0123456789.part", true},
      {".tarnel-abcdefghi.part", false},  {".tarnel-abcdefghijk.part", false},
      {".tarnel-ABCDEFGHIJ.part", false}, {".tarnel-abcde-ghij.part", false},
      {"tarnel-abcdefghij.part", false},  {".tarnel-abcdefghij.partx", false},
      {".tarnel-abcdefghij.par", false},  {"notes.txt", false},
      {"", false},
  };
  for (auto [name, own] : cases) EXPECT_EQ(fs::is_staged_name(name), own) << name;
}

// The names of old files set aside: only the program's own form, never one
// of its temporary names.
TEST(AsideNames, OnlyTheProgramsOwnForm) {
  EXPECT_TRUE(fs::is_aside_name(fs::aside_name()));
  EXPECT_FALSE(fs::is_staged_name(fs::aside_name()));
  EXPECT_FALSE(fs::is_aside_name(fs::staged_name()));
  const std::pair<const char*, bool> cases[] = {
      {".tarnel-0123456789.old", true},   {".tarnel-abcdefghij.part", false}, {".tarnel-abcdefghi.old", false},
      {"tarnel-abcdefghij.old", false},   {".tarnel-abcdefGhij.old", false},  {".tarnel-ABCDEFGHIJ.old", false},
      {".tarnel-abcdefghij.old~", false}, {".tarnel-abcdefghij.ol", false},   {"x.old", false},
  };
  for (auto [name, own] : cases) EXPECT_EQ(fs::is_aside_name(name), own) << name;
}

}  // namespace
}  // namespace tarnel::test
