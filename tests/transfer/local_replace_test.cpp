// Local files replaced the three ways the program does it: a save
// (write_file), a local copy (copy_local), and a download's local side (an
// SFTP download from the asyncssh server). Each keeps what the user had:
// links stay links and their targets get the bytes, owner, group, mode and
// extended attributes (an access list included) stay, a file with two names
// is written in place so that both see the new bytes, an ordinary user may
// replace a file they may write in a folder that is not theirs, a failure
// leaves the old bytes and nothing else, and the temporary files a killed
// process left are cleaned up by the next replacement in their folder and
// never listed or searched meanwhile.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "fs/staged_file.hpp"
#include "platform/folders.hpp"
#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace local_replace_test {

namespace sfs = std::filesystem;

enum class Way { Save, Copy, Download };
constexpr Way kWays[] = {Way::Save, Way::Copy, Way::Download};

const char* way_name(Way w) {
  switch (w) {
    case Way::Save:
      return "save";
    case Way::Copy:
      return "copy";
    case Way::Download:
      return "download";
  }
  return "?";
}

// The size and start of a file's bytes: what a failure prints of a long one.
std::string bytes_of(const sfs::path& p) {
  auto bytes = read_file(p);
  return std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 40);
}

std::string bytes_of(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes: " + bytes.substr(0, 40);
}

struct stat stat_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// user::rw- user:4244:rw- group::r-- mask::rw- other::---
std::string sample_acl() {
  return acl_value({{0x01, 6, kNoAclId}, {0x02, 6, 4244}, {0x04, 4, kNoAclId}, {0x10, 6, kNoAclId}, {0x20, 0, kNoAclId}});
}

// Where the old bytes of a file written in place go when its folder takes
// no copy.
sfs::path old_copies_folder() { return folders::data_dir() / "anciens-contenus"; }

// This test program again, in a child process, running the disabled task
// below with `task` (words separated by tabs).
std::vector<std::string> task_argv(const std::string& binary) {
  return {binary, "--gtest_also_run_disabled_tests", "--gtest_filter=LocalReplaceChild.DISABLED_Task"};
}

std::string self_binary() { return sfs::read_symlink("/proc/self/exe").string(); }

class LocalReplace : public ::testing::Test {
 protected:
  // The source of the new bytes, made before anything that may keep this
  // process from writing files.
  void prepare(Way way, const std::string& name, const std::string& bytes) {
    if (way == Way::Copy) write_file(sources_ / name, bytes);
    if (way == Way::Download) write_file(srv_.root() / name, bytes);
  }

  // Replaces `folder`/`name` with `bytes` as the way does; answers the error
  // text, empty on success.
  std::string run(Way way, const sfs::path& folder, const std::string& name, const std::string& bytes) {
    switch (way) {
      case Way::Save: {
        auto o = h_.call("write_file", {{"path", (folder / name).string()},
                                        {"content", bytes},
                                        {"encoding", "utf-8"},
                                        {"expectedMtime", nullptr}});
        return o.ok ? "" : o.error;
      }
      case Way::Copy: {
        auto o = h_.call("copy_local", {{"sources", Json::array({source((sources_ / name).string(), false)})},
                                        {"target", folder.string()}});
        return o.ok ? "" : o.error;
      }
      case Way::Download: {
        auto id = start_transfer(h_, start_args("sftp", conn_, false, Json::array({source("/" + name, false)}),
                                                folder.string()));
        auto end = wait_end(h_, id);
        return end["state"] == "fini" ? "" : end.dump();
      }
    }
    return "?";
  }

  std::string replace(Way way, const sfs::path& folder, const std::string& name, const std::string& bytes) {
    prepare(way, name, bytes);
    return run(way, folder, name, bytes);
  }

  Profile prof_;
  Harness h_;
  AsyncSshd srv_{{}};
  std::uint32_t conn_ = connect_key(h_, "a", srv_.port(), "u");
  sfs::path sources_ = fresh_dir("replace-sources");
};

// A chain of two links at the destination: both stay links and the file at
// the end gets the bytes, in its own folder; a dangling link gets the file
// it names made.
TEST_F(LocalReplace, LinksStayLinks) {
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    auto d = fresh_dir("replace-links");
    write_file(d / "sub" / "real.txt", "old");
    sfs::create_symlink("sub/real.txt", d / "mid.txt");
    sfs::create_symlink("mid.txt", d / "link.txt");
    sfs::create_symlink("sub/born.txt", d / "dangling.txt");
    const std::string fresh = std::string("new by ") + way_name(way);

    EXPECT_EQ(replace(way, d, "link.txt", fresh), "");
    EXPECT_TRUE(sfs::is_symlink(d / "link.txt"));
    EXPECT_TRUE(sfs::is_symlink(d / "mid.txt"));
    EXPECT_EQ(read_file(d / "sub" / "real.txt"), fresh);

    EXPECT_EQ(replace(way, d, "dangling.txt", fresh + " born"), "");
    EXPECT_TRUE(sfs::is_symlink(d / "dangling.txt"));
    EXPECT_EQ(read_file(d / "sub" / "born.txt"), fresh + " born");

    EXPECT_EQ(names_in(d), (std::set<std::string>{"sub", "mid.txt", "link.txt", "dangling.txt"}));
    EXPECT_EQ(names_in(d / "sub"), (std::set<std::string>{"real.txt", "born.txt"}));
  }
}

// Owner and group (another user's, as root), mode, a user attribute and an
// access list carry over to the new file; as root the file is still
// replaced by a rename, never written in place.
TEST_F(LocalReplace, OwnerModeAndAttributesStay) {
  const bool root = ::geteuid() == 0;
  const std::string acl = sample_acl();
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    auto d = fresh_dir("replace-owner");
    auto f = d / "f.txt";
    write_file(f, "old");
    ASSERT_EQ(::setxattr(f.c_str(), "user.note", "blue", 4, 0), 0);
    ASSERT_EQ(::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
    if (root) {
      ASSERT_EQ(::chown(f.c_str(), 4242, 4343), 0);
    }
    const auto before = stat_of(f);
    const auto attrs = xattrs_of(f);
    ASSERT_EQ(attrs.size(), 2u);

    EXPECT_EQ(replace(way, d, "f.txt", "new"), "");
    const auto after = stat_of(f);
    EXPECT_EQ(read_file(f), "new");
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
    EXPECT_EQ(xattrs_of(f), attrs);
    if (root) {
      EXPECT_NE(after.st_ino, before.st_ino) << "written in place";
    }
    EXPECT_EQ(names_in(d), std::set<std::string>{"f.txt"});
  }
}

// Two names of one file: a new file would leave the other name with the old
// bytes. The file is written in place; its copy of the old bytes goes.
TEST_F(LocalReplace, HardLinksBothSeeTheNewBytes) {
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    auto d = fresh_dir("replace-hardlinks");
    write_file(d / "f.txt", std::string(5000, 'o'));
    ASSERT_EQ(::link((d / "f.txt").c_str(), (d / "twin.txt").c_str()), 0);
    const auto before = stat_of(d / "f.txt");

    EXPECT_EQ(replace(way, d, "f.txt", "new"), "");
    EXPECT_EQ(read_file(d / "f.txt"), "new");
    EXPECT_EQ(read_file(d / "twin.txt"), "new");
    EXPECT_EQ(stat_of(d / "f.txt").st_ino, before.st_ino);
    EXPECT_EQ(names_in(d), (std::set<std::string>{"f.txt", "twin.txt"}));
    EXPECT_EQ(staged_left(old_copies_folder()), std::vector<std::string>{});
  }
}

// A write that fails (the file size limit, as a full disk would) leaves the
// old bytes under every name, and no temporary file or copy, whether the
// file was being replaced by a rename or written in place.
TEST_F(LocalReplace, FailedWriteLeavesTheOldBytes) {
  const std::string old(1000, 'o');
  const std::string fresh(1 << 20, 'n');
  for (Way way : kWays) {
    for (bool two_names : {false, true}) {
      SCOPED_TRACE(std::string(way_name(way)) + (two_names ? ", in place" : ", renamed"));
      auto d = fresh_dir("replace-fails");
      write_file(d / "f.txt", old);
      if (two_names) {
        ASSERT_EQ(::link((d / "f.txt").c_str(), (d / "twin.txt").c_str()), 0);
      }
      prepare(way, "f.txt", fresh);
      std::string error;
      {
        FileSizeLimit limit(64 * 1024);
        error = run(way, d, "f.txt", fresh);
      }
      EXPECT_NE(error.find("File too large"), std::string::npos) << error;
      EXPECT_EQ(bytes_of(d / "f.txt"), bytes_of(old));
      if (two_names) {
        EXPECT_EQ(bytes_of(d / "twin.txt"), bytes_of(old));
      }
      EXPECT_EQ(staged_left(d), std::vector<std::string>{});
      EXPECT_EQ(staged_left(old_copies_folder()), std::vector<std::string>{});
    }
  }
}

// A download cancelled while it writes a file in place ends with the file's
// old bytes back.
TEST_F(LocalReplace, CancelledInPlaceDownloadPutsTheOldBytesBack) {
  auto d = fresh_dir("replace-cancel");
  const std::string old = "the old bytes\n";
  write_file(d / "f.txt", old);
  ASSERT_EQ(::link((d / "f.txt").c_str(), (d / "twin.txt").c_str()), 0);
  write_file(srv_.root() / "f.txt", std::string(1 << 20, 'n'));
  srv_.control("freeze-after 300000");
  auto id = start_transfer(h_, start_args("sftp", conn_, false, Json::array({source("/f.txt", false)}), d.string()));
  ASSERT_TRUE(wait_bytes(h_, id, 5));
  h_.ok("transfer_cancel", {{"id", id}});
  srv_.control("thaw");
  auto end = wait_end(h_, id);
  EXPECT_EQ(end["state"], "annule") << end.dump();
  EXPECT_EQ(bytes_of(d / "f.txt"), bytes_of(old));
  EXPECT_EQ(bytes_of(d / "twin.txt"), bytes_of(old));
  EXPECT_EQ(names_in(d), (std::set<std::string>{"f.txt", "twin.txt"}));
}

// A child of this program holding a temporary file of the real code in
// `file`'s folder, filled with `text`; killed when the object goes.
class Holder {
 public:
  Holder(const sfs::path& file, const std::string& text)
      : child_(task_argv(self_binary()),
               {{"TARNEL_TEST_ROOT", temp_root().string()},
                {"TARNEL_LOCAL_REPLACE", "hold\t" + file.string() + "\t" + text}},
               true) {
    for (int lines = 0; lines < 200; ++lines) {
      auto line = child_.read_line(60000);
      if (line == "HOLDING") return;
      if (line.empty()) break;
    }
    ADD_FAILURE() << "the child never held its file";
  }
  void kill() {
    ::kill(child_.pid(), SIGKILL);
    child_.stop();
  }

 private:
  Child child_;
};

// Sets the modification time of a file two hours back.
void age(const sfs::path& p) {
  struct timespec times[2] = {{0, UTIME_OMIT}, {::time(nullptr) - 2 * 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// The temporary file of a killed copy is no file of the user's: listings and
// searches leave it out, and the next replacement in its folder removes it
// once it has not changed for an hour; the temporary file of a copy still
// running stays, so does a recent one that no lock holds (a copy filled by
// another process, an upload's server), and neither a link nor a folder
// under such a name is touched.
TEST_F(LocalReplace, LeftoversOfAKilledCopy) {
  auto victim = fresh_dir("replace-victim") / "victim.txt";
  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    auto d = fresh_dir("replace-leftovers");
    write_file(d / "notes.txt", "needle in a note\n");
    write_file(victim, "precious");
    sfs::create_symlink(victim, d / ".tarnel-linklinkli.part");
    sfs::create_directory(d / ".tarnel-folderfold.part");
    Holder running(d / "running.txt", "needle running\n");
    const auto held = staged_left(d);
    Holder recent(d / "recent.txt", "needle recent\n");
    recent.kill();
    const auto kept = staged_left(d);
    ASSERT_EQ(kept.size(), held.size() + 1);
    Holder killed(d / "killed.txt", "needle killed\n");
    killed.kill();
    auto all = staged_left(d);
    ASSERT_EQ(all.size(), kept.size() + 1);
    for (const auto& name : all) {
      if (std::find(kept.begin(), kept.end(), name) == kept.end()) age(d / name);
    }
    // Held but old: still a running copy's.
    for (const auto& name : held) {
      if (sfs::is_regular_file(sfs::symlink_status(d / name))) age(d / name);
    }

    Json listed = h_.ok("list_dir", {{"path", d.string()}});
    std::set<std::string> names;
    for (const auto& e : listed) names.insert(e["name"].get<std::string>());
    EXPECT_EQ(names, std::set<std::string>{"notes.txt"});
    Json hits = h_.ok("search_files", {{"protocol", "local"},
                                       {"conn", nullptr},
                                       {"root", d.string()},
                                       {"pattern", "needle"},
                                       {"regex", false}});
    ASSERT_EQ(hits.size(), 1u) << hits.dump();
    EXPECT_EQ(hits[0]["path"], (d / "notes.txt").string());

    EXPECT_EQ(replace(way, d, "f.txt", "new"), "");
    EXPECT_EQ(staged_left(d), kept);
    EXPECT_EQ(read_file(victim), "precious");
    running.kill();
  }
}

// An ordinary user (uid 4242, group 4343) replaces, each way, a file of
// another user that the group may write: in a folder of root's, where no
// new file may be made, and in the user's own folder, where a new file could
// not get the old one's owner. Both are written in place and keep their
// owner; a file the user may not write stays as it was.
TEST(LocalReplaceAsUser, FilesOfOthersTheUserMayWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files of other users needs root";
  char base_template[] = "/tmp/tarnel-replace-XXXXXX";
  ASSERT_NE(::mkdtemp(base_template), nullptr);
  const sfs::path base = base_template;
  ::chmod(base.c_str(), 0755);
  struct Cleanup {
    sfs::path p;
    ~Cleanup() {
      std::error_code ec;
      sfs::remove_all(p, ec);
    }
  } cleanup{base};
  auto owned = [](const sfs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  };
  const auto roots = base / "roots";  // root's folder
  const auto mine = base / "mine";    // the user's folder
  const auto sources = base / "sources";
  const auto child_root = base / "child";
  for (const auto& dir : {roots, mine, sources, child_root}) sfs::create_directory(dir);
  owned(mine, 4242, 4343, 0755);
  owned(sources, 4242, 4343, 0755);
  owned(child_root, 4242, 4343, 0755);
  write_file(roots / "g.txt", "old g");
  owned(roots / "g.txt", 4244, 4343, 0664);
  write_file(roots / "locked.txt", "old locked");
  owned(roots / "locked.txt", 4244, 4343, 0644);
  write_file(mine / "h.txt", "old h");
  owned(mine / "h.txt", 4244, 4343, 0664);
  // The user's own set-id program of two names: written in place, where
  // each write takes the set-id bits off.
  write_file(mine / "s.sh", "old s");
  owned(mine / "s.sh", 4242, 4343, 06755);
  sfs::create_hard_link(mine / "s.sh", mine / "s2.sh");
  // This program, where the user may run it.
  const auto binary = base / "test_transfer";
  sfs::copy_file(self_binary(), binary);
  ::chmod(binary.c_str(), 0755);

  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid", "4242", "--regid", "4343", "--groups", "4343", "--"};
  for (auto& a : task_argv(binary.string())) argv.push_back(a);
  Child child(argv,
              {{"TARNEL_TEST_ROOT", child_root.string()},
               {"TARNEL_LOCAL_REPLACE", "user\t" + roots.string() + "\t" + mine.string() + "\t" + sources.string()}},
              true);
  std::map<std::string, std::string> results;
  for (int lines = 0; lines < 500; ++lines) {
    auto line = child.read_line(120000);
    if (line.empty() || line == "DONE") break;
    if (line.rfind("RESULT\t", 0) != 0) continue;
    std::stringstream ss(line.substr(7));
    std::string key, outcome;
    std::getline(ss, key, '\t');
    std::getline(ss, outcome);
    results[key] = outcome;
  }
  child.stop();

  for (Way way : kWays) {
    SCOPED_TRACE(way_name(way));
    const std::string w = way_name(way);
    // Each line: the outcome, then owner, group, mode and bytes after it.
    EXPECT_EQ(results[w + " g.txt"], "ok 4244:4343 664 " + w + " g");
    EXPECT_EQ(results[w + " h.txt"], "ok 4244:4343 664 " + w + " h");
    EXPECT_EQ(results[w + " locked.txt"], "Permission denied (os error 13) 4244:4343 644 old locked");
  }
  EXPECT_EQ(names_in(roots), (std::set<std::string>{"g.txt", "locked.txt"}));
  // Given back after a write that stopped and after a whole one.
  EXPECT_EQ(results["stopped s.sh"], "6755 old s");
  EXPECT_EQ(results["whole s.sh"], "6755 new s");
  EXPECT_EQ(names_in(mine), (std::set<std::string>{"h.txt", "s.sh", "s2.sh"}));
  EXPECT_EQ(staged_left(child_root / "home" / ".config" / folders::kIdentifier / "anciens-contenus"), std::vector<std::string>{});
}

// The child's side of the tests above, run only in a child process.
TEST(LocalReplaceChild, DISABLED_Task) {
  const char* task = ::getenv("TARNEL_LOCAL_REPLACE");
  ASSERT_NE(task, nullptr);
  std::vector<std::string> words;
  std::stringstream ss(task);
  for (std::string w; std::getline(ss, w, '\t');) words.push_back(w);
  ASSERT_FALSE(words.empty());
  if (words[0] == "hold") {
    ASSERT_EQ(words.size(), 3u);
    fs::StagedFile staged(words[1]);
    staged.write(words[2]);
    std::cout << "HOLDING" << std::endl;
    std::string line;
    std::getline(std::cin, line);  // until the parent goes
    return;
  }
  ASSERT_EQ(words[0], "user");
  ASSERT_EQ(words.size(), 4u);
  const sfs::path roots = words[1], mine = words[2], sources = words[3];
  Harness h;
  for (Way way : {Way::Save, Way::Copy, Way::Download}) {
    const std::string w = way_name(way);
    for (const auto& file : {roots / "g.txt", mine / "h.txt", roots / "locked.txt"}) {
      const std::string name = file.filename().string();
      const std::string bytes = w + " " + name.substr(0, 1);
      std::string error;
      if (way == Way::Save) {
        auto o = h.call("write_file",
                        {{"path", file.string()}, {"content", bytes}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}});
        error = o.ok ? "" : o.error;
      } else if (way == Way::Copy) {
        write_file(sources / name, bytes);
        auto o = h.call("copy_local", {{"sources", Json::array({source((sources / name).string(), false)})},
                                       {"target", file.parent_path().string()}});
        error = o.ok ? "" : o.error;
        // The copy names its source first.
        auto cut = error.find(" : ");
        if (cut != std::string::npos) error = error.substr(cut + 3);
      } else {
        // What a download does with the bytes it receives.
        try {
          fs::StagedFile staged(file);
          staged.write(bytes);
          staged.commit();
        } catch (const CommandError& e) {
          error = e.what();
        }
      }
      struct stat st {};
      ::stat(file.c_str(), &st);
      std::ostringstream line;
      line << "RESULT\t" << w << " " << name << "\t" << (error.empty() ? "ok" : error) << " " << st.st_uid << ":"
           << st.st_gid << " " << std::oct << (st.st_mode & 07777) << " " << read_file(file);
      std::cout << line.str() << std::endl;
    }
  }
  const auto program = mine / "s.sh";
  for (const bool whole : {false, true}) {
    {
      fs::StagedFile staged(program);
      staged.write(whole ? "new s" : "part");
      if (whole) staged.commit();
    }
    struct stat st {};
    ::stat(program.c_str(), &st);
    std::ostringstream line;
    line << "RESULT\t" << (whole ? "whole" : "stopped") << " s.sh\t" << std::oct << (st.st_mode & 07777) << " "
         << read_file(program);
    std::cout << line.str() << std::endl;
  }
  std::cout << "DONE" << std::endl;
}

}  // namespace local_replace_test
