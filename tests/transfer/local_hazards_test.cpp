// Saves of local files against what another user or the system does while
// they run: a folder of the path swapped back and forth with a link to
// somebody else's folder (renameat2 RENAME_EXCHANGE in a loop by a helper
// process of the folder's owner), and the file size limit of the process.
// Ordinary users are uid 4242 and 4244 (group 4343), through setpriv.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "app/setup.hpp"
#include "fs/posix.hpp"
#include "peers.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace local_hazards_test {

namespace sfs = std::filesystem;

constexpr int kSaves = 300;

std::string self_binary() { return sfs::read_symlink("/proc/self/exe").string(); }

// This test program again, running the disabled task below with `task`
// (words separated by tabs); as another user when `uid` is given.
Child task_child(const sfs::path& binary, std::optional<uid_t> uid, const sfs::path& root, const std::string& task) {
  std::vector<std::string> argv;
  if (uid) {
    argv = {"/usr/bin/setpriv", "--reuid", std::to_string(*uid), "--regid", "4343", "--groups", "4343", "--"};
  }
  for (const auto& a : {binary.string(), std::string("--gtest_also_run_disabled_tests"),
                        std::string("--gtest_filter=LocalHazardsChild.DISABLED_Task")}) {
    argv.push_back(a);
  }
  return Child(argv, {{"TARNEL_TEST_ROOT", root.string()}, {"TARNEL_LOCAL_HAZARD", task}}, true);
}

// The lines of a child that start with `tag` and a tab (the rest of each),
// up to the line `end`; `ended` tells whether it came.
std::vector<std::string> lines_of(Child& child, const std::string& tag, const std::string& end, bool& ended,
                                  int timeout_ms = 300000) {
  std::vector<std::string> out;
  ended = false;
  for (;;) {
    auto line = child.read_line(timeout_ms);
    if (line.empty()) return out;
    if (line == end) {
      ended = true;
      return out;
    }
    if (line.rfind(tag + "\t", 0) == 0) out.push_back(line.substr(tag.size() + 1));
  }
}

// A folder under /tmp that everyone may enter, removed at the end; it holds
// a copy of this program that the ordinary users may run.
class Base {
 public:
  Base() {
    char name[] = "/tmp/tarnel-hazard-XXXXXX";
    if (::mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = name;
    ::chmod(path_.c_str(), 0755);
    binary_ = path_ / "test_transfer";
    sfs::copy_file(self_binary(), binary_);
    ::chmod(binary_.c_str(), 0755);
  }
  ~Base() {
    std::error_code ec;
    sfs::remove_all(path_, ec);
  }
  const sfs::path& path() const { return path_; }
  const sfs::path& binary() const { return binary_; }
  // A folder for a child's test root, owned by `uid`.
  sfs::path child_root(const std::string& name, uid_t uid) const {
    auto p = path_ / name;
    sfs::create_directory(p);
    owned(p, uid, 4343, 0755);
    return p;
  }
  static void owned(const sfs::path& p, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(p.c_str(), uid, gid), 0) << p;
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }

 private:
  sfs::path path_, binary_;
};

std::string save(Harness& h, const sfs::path& file, const std::string& text) {
  auto o = h.call("write_file",
                  {{"path", file.string()}, {"content", text}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}});
  return o.ok ? "" : o.error;
}

// What a folder holds: each name with its bytes, inode and modification time.
std::map<std::string, std::string> snapshot(const sfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& name : names_in(dir)) {
    struct stat st {};
    ::lstat((dir / name).c_str(), &st);
    out[name] = read_file(dir / name) + " ino " + std::to_string(st.st_ino) + " at " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
  }
  return out;
}

// The folder "proj" of a user's home swapped back and forth with a link to
// another folder while `kSaves` saves of its files run: a file of one name
// ("notes.txt", replaced by a rename) and one of two names ("twin.txt" and
// "twin2.txt", written in place). Nothing outside the user's folder
// changes, no temporary file stays anywhere, a save that met the swap says
// so, and the files hold the last save that succeeded.
TEST(LocalHazards, FolderSwappedForALinkDuringSaves) {
  if (::geteuid() != 0) GTEST_SKIP() << "other users' folders and links need root";
  struct Case {
    const char* name;
    uid_t owner;                 // of the home, "proj" and the link
    std::optional<uid_t> saver;  // none: this process (root)
    uid_t other_owner;           // of the folder the link leads to
    mode_t proj_mode, file_mode;
  };
  // Root saves in a user's folder; the link leads into a folder of root's.
  // A user saves in a folder of another user that the group may write; the
  // link leads into the saving user's own folder.
  const Case cases[] = {{"root saving", 4242, std::nullopt, 0, 0755, 0644},
                        {"user saving", 4244, 4242, 4242, 0775, 0664}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Base base;
    const auto home = base.path() / "home";
    const auto proj = home / "proj";
    const auto other = base.path() / "other";
    for (const auto& dir : {home, proj, other}) sfs::create_directory(dir);
    Base::owned(home, c.owner, 4343, 0755);
    Base::owned(proj, c.owner, 4343, c.proj_mode);
    Base::owned(other, c.other_owner, 4343, 0755);
    for (const auto& dir : {proj, other}) {
      const std::string whose = dir == proj ? "user's" : "other's";
      write_file(dir / "notes.txt", whose + " notes");
      write_file(dir / "twin.txt", whose + " twin");
      ASSERT_EQ(::link((dir / "twin.txt").c_str(), (dir / "twin2.txt").c_str()), 0);
      Base::owned(dir / "notes.txt", dir == proj ? c.owner : c.other_owner, 4343, c.file_mode);
      Base::owned(dir / "twin.txt", dir == proj ? c.owner : c.other_owner, 4343, c.file_mode);
    }
    sfs::create_symlink(other, home / "swap");
    Base::owned(home / "swap", c.owner, 4343, 0777);
    const auto before = snapshot(other);

    Child swapper = task_child(base.binary(), c.owner, base.child_root("swapper", c.owner),
                               "swap\t" + home.string() + "\tproj\tswap");
    bool swapping = false;
    lines_of(swapper, "", "SWAPPING", swapping, 60000);
    ASSERT_TRUE(swapping);
    // Each save's text, "" when it succeeded.
    std::vector<std::string> results;
    if (!c.saver) {
      Harness h;
      for (int i = 0; i < kSaves; ++i) {
        results.push_back(save(h, proj / (i % 2 ? "twin.txt" : "notes.txt"), "save " + std::to_string(i)));
      }
    } else {
      Child saver =
          task_child(base.binary(), *c.saver, base.child_root("saver", *c.saver), "save\t" + proj.string());
      bool done = false;
      for (auto& r : lines_of(saver, "SAVE", "DONE", done)) results.push_back(r == "ok" ? "" : r);
      EXPECT_TRUE(done);
    }
    swapper.send_line("stop");
    bool stopped = false;
    lines_of(swapper, "SWAPS", "STOPPED", stopped, 60000);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(sfs::is_directory(sfs::symlink_status(proj))) << "the swapper left the link in place";
    ASSERT_EQ(results.size(), static_cast<std::size_t>(kSaves));

    EXPECT_EQ(snapshot(other), before);
    EXPECT_EQ(names_in(proj), (std::set<std::string>{"notes.txt", "twin.txt", "twin2.txt"}));
    EXPECT_EQ(names_in(home), (std::set<std::string>{"proj", "swap"}));
    std::string last_notes = "user's notes", last_twin = "user's twin";
    int met = 0;
    std::set<std::string> untold;  // failures that do not say what happened
    for (int i = 0; i < kSaves; ++i) {
      const auto& r = results[static_cast<std::size_t>(i)];
      if (r.empty()) {
        (i % 2 ? last_twin : last_notes) = "save " + std::to_string(i);
        continue;
      }
      ++met;
      const bool told = r.find("est le lien d'un autre utilisateur vers un dossier qui n'est pas le sien") !=
                            std::string::npos ||
                        r.find("a changé pendant l'enregistrement") != std::string::npos;
      if (!told) untold.insert(r);
    }
    EXPECT_EQ(untold, std::set<std::string>{});
    EXPECT_GT(met, 0) << "no save met the swap";
    EXPECT_LT(met, kSaves) << "no save succeeded";
    EXPECT_EQ(read_file(proj / "notes.txt"), last_notes);
    EXPECT_EQ(read_file(proj / "twin.txt"), last_twin);
    EXPECT_EQ(read_file(proj / "twin2.txt"), last_twin);
  }
}

// A save past the file size limit of the process (setrlimit in a child
// that runs the core's setup, as the program starts) fails with the
// system's text; the process lives on, the old bytes stay at the file's
// names (one name, replaced by a rename; two names, written in place) and
// no temporary file or copy stays. As this process's user, and as an
// ordinary user when root.
TEST(LocalHazards, SaveOverTheFileSizeLimit) {
  std::vector<std::optional<uid_t>> users = {std::nullopt};
  if (::geteuid() == 0) users.push_back(4242);
  for (const auto& user : users) {
    SCOPED_TRACE(user ? "as user 4242" : "as this process's user");
    Base base;
    const auto d = base.path() / "files";
    sfs::create_directory(d);
    const std::string old(1000, 'o');
    write_file(d / "one.txt", old);
    write_file(d / "two.txt", old);
    ASSERT_EQ(::link((d / "two.txt").c_str(), (d / "twin.txt").c_str()), 0);
    const uid_t uid = user.value_or(::geteuid());
    if (user) {
      Base::owned(d, uid, 4343, 0755);
      Base::owned(d / "one.txt", uid, 4343, 0644);
      Base::owned(d / "two.txt", uid, 4343, 0644);
    }
    const auto child_root = base.path() / "child";
    sfs::create_directory(child_root);
    if (user) Base::owned(child_root, uid, 4343, 0755);
    Child child = task_child(base.binary(), user, child_root, "fsize\t" + d.string());
    bool alive = false;
    std::map<std::string, std::string> results;
    for (const auto& line : lines_of(child, "RESULT", "ALIVE", alive)) {
      auto tab = line.find('\t');
      results[line.substr(0, tab)] = line.substr(tab + 1);
    }
    EXPECT_TRUE(alive) << "the child did not live past the limit";
    for (const char* name : {"one.txt", "two.txt"}) {
      EXPECT_NE(results[name].find("File too large"), std::string::npos) << name << ": " << results[name];
    }
    for (const char* name : {"one.txt", "two.txt", "twin.txt"}) {
      EXPECT_EQ(read_file(d / name), old) << name;
    }
    EXPECT_EQ(names_in(d), (std::set<std::string>{"one.txt", "two.txt", "twin.txt"}));
  }
}

// The children's side of the tests above, run only in a child process.
TEST(LocalHazardsChild, DISABLED_Task) {
  const char* task = ::getenv("TARNEL_LOCAL_HAZARD");
  ASSERT_NE(task, nullptr);
  std::vector<std::string> words;
  std::stringstream ss(task);
  for (std::string w; std::getline(ss, w, '\t');) words.push_back(w);
  ASSERT_FALSE(words.empty());
  if (words[0] == "swap") {
    // Exchanges the two names until told to stop (or for two minutes at
    // most), and leaves them as they were.
    ASSERT_EQ(words.size(), 4u);
    fs::UniqueFd dir(::open(words[1].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    std::cout << "SWAPPING" << std::endl;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    long swaps = 0;
    for (;; ++swaps) {
      if (swaps % 256 == 0) {
        pollfd p{0, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 || std::chrono::steady_clock::now() > limit) break;
      }
      ASSERT_EQ(::renameat2(dir.get(), words[2].c_str(), dir.get(), words[3].c_str(), RENAME_EXCHANGE), 0);
    }
    if (swaps % 2) {
      ASSERT_EQ(::renameat2(dir.get(), words[2].c_str(), dir.get(), words[3].c_str(), RENAME_EXCHANGE), 0);
    }
    std::cout << "SWAPS\t" << swaps << "\nSTOPPED" << std::endl;
    return;
  }
  if (words[0] == "save") {
    ASSERT_EQ(words.size(), 2u);
    const sfs::path proj = words[1];
    Harness h;
    for (int i = 0; i < kSaves; ++i) {
      auto r = save(h, proj / (i % 2 ? "twin.txt" : "notes.txt"), "save " + std::to_string(i));
      std::cout << "SAVE\t" << (r.empty() ? "ok" : r) << std::endl;
    }
    std::cout << "DONE" << std::endl;
    return;
  }
  ASSERT_EQ(words[0], "fsize");
  ASSERT_EQ(words.size(), 2u);
  const sfs::path d = words[1];
  // As the program starts: the signal's default action, then the setup.
  ::signal(SIGXFSZ, SIG_DFL);
  Harness h;
  ASSERT_FALSE(app_setup(h.app));
  rlimit l{};
  ::getrlimit(RLIMIT_FSIZE, &l);
  l.rlim_cur = 1000000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
  for (const char* name : {"one.txt", "two.txt"}) {
    auto r = save(h, d / name, std::string(2000000, 'n'));
    std::cout << "RESULT\t" << name << "\t" << (r.empty() ? "ok" : r) << std::endl;
  }
  std::cout << "ALIVE" << std::endl;
}

}  // namespace local_hazards_test
