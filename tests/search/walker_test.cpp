// The ignore-aware walker: git's glob matcher, the ignore file reader, and
// the walked file set compared with ripgrep's on fixture trees.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "search/ignore.hpp"
#include "search/search.hpp"
#include "search/walker.hpp"
#include "search_fixture.hpp"

using namespace tarnel;
using namespace tarnel::search;
namespace fs = std::filesystem;

namespace {

TEST(Wildmatch, FollowsGitsGlobRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool pathname;
    bool match;
  };
  const Case cases[] = {
      {"*.c", "a.c", true, true},
      {"*.c", "dir/a.c", true, false},
      {"*.c", "dir/a.c", false, true},
      {"a?c", "abc", true, true},
      {"a?c", "a/c", true, false},
      {"**/foo", "foo", true, true},
      {"**/foo", "a/b/foo", true, true},
      {"**/foo", "a/b/xfoo", true, false},
      {"foo/**", "foo/a/b", true, true},
      {"foo/**", "foo", true, false},
      {"a/**/b", "a/b", true, true},
      {"a/**/b", "a/x/y/b", true, true},
      {"a/**/b", "a/xb", true, false},
      {"a**b", "axyb", true, true},     // not a whole component: one "*"
      {"a**b", "ax/yb", true, false},
      {"[abc]x", "bx", true, true},
      {"[!abc]x", "bx", true, false},
      {"[^abc]x", "dx", true, true},
      {"[a-c]x", "cx", true, true},
      {"[a-c]x", "dx", true, false},
      {"[]]x", "]x", true, true},
      {"[[:digit:]]x", "7x", true, true},
      {"[[:upper:]]x", "ax", true, false},
      {"[a/b]", "/", true, false},
      {"\\*x", "*x", true, true},
      {"\\*x", "ax", true, false},
      {"a\\", "a", true, false},        // a lone "\" at the end
      {"[abc", "a", true, false},       // an unclosed set
      {"\xC3\xA9*", "\xC3\xA9t\xC3\xA9", true, true},
      {"*", "", true, true},
      {"", "", true, true},
      {"a*", "a/b", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wildmatch(c.pattern, c.text, c.pathname), c.match)
        << c.pattern << " on " << c.text << " pathname " << c.pathname;
  }
}

TEST(IgnoreRules, ReadLinesAsGitDoes) {
  auto rules = IgnoreRules::parse(
      "\xEF\xBB\xBF*.log\r\n"
      "# comment\n"
      "\n"
      "!keep.log\n"
      "\\#hash\n"
      "\\!bang\n"
      "build/\n"
      "/top\n"
      "doc/*.md\n"
      "space\\ \n"
      "trail   \n"
      "dir/sub/\n");
  struct Case {
    const char* path;
    bool dir;
    Verdict want;
  };
  const Case cases[] = {
      {"a.log", false, Verdict::Ignore},
      {"x/a.log", false, Verdict::Ignore},
      {"keep.log", false, Verdict::Keep},
      {"# comment", false, Verdict::None},
      {"#hash", false, Verdict::Ignore},
      {"!bang", false, Verdict::Ignore},
      {"build", true, Verdict::Ignore},
      {"build", false, Verdict::None},
      {"x/build", true, Verdict::Ignore},
      {"top", false, Verdict::Ignore},
      {"x/top", false, Verdict::None},
      {"doc/a.md", false, Verdict::Ignore},
      {"x/doc/a.md", false, Verdict::None},
      {"doc/x/a.md", false, Verdict::None},
      {"space ", false, Verdict::Ignore},
      {"space", false, Verdict::None},
      {"trail", false, Verdict::Ignore},
      {"dir/sub", true, Verdict::Ignore},
      {"dir/sub", false, Verdict::None},
      {"other", false, Verdict::None},
  };
  for (const auto& c : cases) EXPECT_EQ(rules.match(c.path, c.dir), c.want) << c.path;
}

TEST(IgnoreRules, LaterLineWinsWhateverItsKind) {
  // A plain name and a glob that both match: the later line decides.
  EXPECT_EQ(IgnoreRules::parse("a.txt\n!*.txt\n").match("a.txt", false), Verdict::Keep);
  EXPECT_EQ(IgnoreRules::parse("!*.txt\na.txt\n").match("a.txt", false), Verdict::Ignore);
  EXPECT_EQ(IgnoreRules::parse("!a.txt\n*.txt\n").match("a.txt", false), Verdict::Ignore);
  EXPECT_EQ(IgnoreRules::parse("x/\n!x\n").match("x", true), Verdict::Keep);
  EXPECT_EQ(IgnoreRules::parse("!x\nx/\n").match("x", true), Verdict::Ignore);
  EXPECT_EQ(IgnoreRules::parse("!x\nx/\n").match("x", false), Verdict::Keep);
}

TEST(GitConfig, ExcludesFileIsReadFromTheCoreSection) {
  struct Case {
    const char* config;
    const char* want;
  };
  const Case cases[] = {
      {"[core]\n\texcludesFile = ~/.gi\n", "/h/.gi"},
      {"[Core]\nEXCLUDESFILE=/abs/x # note\n", "/abs/x"},
      {"[core]\nexcludesfile = \"/with space/x\"\n", "/with space/x"},
      {"[user]\nexcludesfile = /no\n", ""},
      {"[core \"sub\"]\nexcludesfile = /no\n", ""},
      {"[core]\nexcludesfile = /first\n[user]\nname = x\n[core]\nexcludesfile = /second\n", "/second"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(config_excludes_file(c.config, "/h"), c.want) << c.config;
}

// The walker's regular files below `root`, relative to it.
std::set<std::string> walked_files(const fs::path& root, unsigned threads = 4) {
  std::set<std::string> files;
  std::mutex m;
  walk(root.string(), {threads, search_entry_filter}, [&](const WalkEntry& e) {
    if (e.kind == WalkEntry::Kind::File) {
      std::lock_guard lock(m);
      files.insert(std::string(e.rel));
    }
    return true;
  });
  return files;
}

// ripgrep's file list for the same walk rules.
std::set<std::string> ripgrep_files(const fs::path& root) {
  // ripgrep gives the expected list. --no-config keeps the user's ripgrep settings out, --hidden
  // lists dot files, and the two -g globs drop .git and node_modules. -0 ends each name with NUL,
  // so a name holding a newline, as in the link fixture, is not split.
  std::string cmd = "cd '" + root.string() +
                    "' && rg --no-config --files --hidden --no-follow --one-file-system -g '!.git' "
                    "-g '!node_modules' -0";
  std::set<std::string> files;
  FILE* p = ::popen(cmd.c_str(), "r");
  // An empty set, from popen failing or from rg printing nothing, makes the
  // ASSERT_FALSE(want.empty()) in WalksTheFilesRipgrepWalks fail, so the comparison is never run
  // against nothing.
  if (!p) return files;
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  std::size_t start = 0;
  // Each NUL closes one name, so "a\0b\0" gives {"a", "b"}. Bytes after the last NUL are dropped.
  for (std::size_t z; (z = out.find('\0', start)) != std::string::npos; start = z + 1) {
    files.insert(out.substr(start, z - start));
  }
  return files;
}

using test::git_init;
using test::put_file;
using test::sh;

// Each fixture makes a tree in `dir` and answers the root to walk.
struct Fixture {
  // Named in SCOPED_TRACE, so a failing comparison shows which tree it came from.
  const char* name;
  // Gets a fresh empty folder and returns the root to walk. That root can be a subfolder, so
  // ignore files in folders above the root come into play.
  std::function<fs::path(const fs::path& dir)> make;
};

const Fixture kFixtures[] = {
    {"git work tree with nested rules and negations",
     [](const fs::path& d) {
       git_init(d);
       put_file(d / ".gitignore",
                "# generated\n*.log\n!keep.log\nbuild/\n/top.txt\ndocs/**/*.tmp\n\\#literal\n"
                "[abc]?.md\n**/gen\nlib/**\nsp\\ \n");
       // "sub2/build" is a file, so the folder-only "build/" must pass it over. "#literal" and "sp
       // " check the escaped hash and the escaped trailing space.
       for (const char* f : {"a.log", "keep.log", "sub/b.log", "sub/keep.log", "build/x.c", "sub/build/y.c",
                             "sub2/build", "top.txt", "sub/top.txt", "docs/a/b/c.tmp", "docs/c.tmp",
                             "other/docs/x.tmp", "#literal", "a1.md", "d1.md", "gen/x", "deep/gen",
                             "lib/x.js", "lib", "sp ", "sp", "z.c", "sub/z.c", "deep/er/anch.txt",
                             "deep/er/x/anch.txt", ".hidden/file.txt", ".env", "ok.txt"}) {
         // "lib" stays in the list but is never written: "lib/x.js" already makes lib a folder,
         // and a file of the same name cannot also exist.
         if (std::string(f) == "lib") continue;
         put_file(d / f, "x\n");
       }
       // Nested rules are added to the root's: "!b.log" brings back sub/b.log after the root's
       // "*.log", and "*.c" reaches only files below sub.
       put_file(d / "sub/.gitignore", "!b.log\n*.c\n");
       // The leading slash ties the rule to deep/er, so deep/er/x/anch.txt is not touched by it.
       put_file(d / "deep/er/.gitignore", "/anch.txt\n");
       return d;
     }},
    {"the same rules outside git",
     [](const fs::path& d) {
       put_file(d / ".gitignore", "*.log\nbuild/\n");
       put_file(d / "a.log", "x");
       put_file(d / "build/x.c", "x");
       put_file(d / "ok.txt", "x");
       return d;
     }},
    {".ignore outside and inside git",
     [](const fs::path& d) {
       // Outside any repository only .ignore has effect. In repo, a .ignore negation sits against
       // a .gitignore glob of the same folder.
       put_file(d / "plain/.ignore", "*.tmp\n!keep.tmp\n");
       for (const char* f : {"plain/a.tmp", "plain/keep.tmp", "plain/x/b.tmp", "plain/c.txt"}) put_file(d / f, "x");
       git_init(d / "repo");
       put_file(d / "repo/.gitignore", "*.txt\nsecret/\n");
       put_file(d / "repo/.ignore", "!special.txt\n");
       put_file(d / "repo/sub/.ignore", "local.md\n");
       for (const char* f : {"repo/a.txt", "repo/special.txt", "repo/sub/special.txt", "repo/sub/local.md",
                             "repo/local.md", "repo/secret/s.c", "repo/keep.c"}) {
         put_file(d / f, "x");
       }
       return d;
     }},
    {"the repository's info/exclude and the global excludes file",
     [](const fs::path& d) {
       git_init(d);
       put_file(d / ".git/info/exclude", "excluded.txt\n/rootonly.md\n");
       // The global excludes file is looked up under XDG_CONFIG_HOME. The reset in
       // WalksTheFilesRipgrepWalks removes HOME's .config/git before each fixture.
       fs::path global = fs::path(std::getenv("XDG_CONFIG_HOME")) / "git/ignore";
       put_file(global, "global.txt\n*.swp\n");
       put_file(d / ".gitignore", "!kept.swp\n");
       for (const char* f : {"excluded.txt", "sub/excluded.txt", "rootonly.md", "sub/rootonly.md", "global.txt",
                             "sub/x.swp", "kept.swp", "ok.txt"}) {
         put_file(d / f, "x");
       }
       return d;
     }},
    {"core.excludesFile in the home's git configuration",
     [](const fs::path& d) {
       git_init(d);
       fs::path home = std::getenv("HOME");
       // The "~" in the value stands for HOME, so the rules come from HOME/my-excludes.
       put_file(home / ".gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
       put_file(home / "my-excludes", "*.orig\n");
       // The default file is not read once the configuration names one.
       put_file(fs::path(std::getenv("XDG_CONFIG_HOME")) / "git/ignore", "*.default\n");
       for (const char* f : {"a.orig", "a.default", "a.txt"}) put_file(d / f, "x");
       return d;
     }},
    {"ignore files of the root's parent folders",
     [](const fs::path& d) {
       git_init(d / "repo");
       put_file(d / "repo/.gitignore", "*.gen\n");
       put_file(d / "repo/.ignore", "skipme\n");
       put_file(d / "repo/.git/info/exclude", "excl.txt\n");
       for (const char* f : {"repo/inner/a.gen", "repo/inner/skipme", "repo/inner/excl.txt", "repo/inner/ok.txt",
                             "repo/inner/deeper/b.gen"}) {
         put_file(d / f, "x");
       }
       // The walk starts two levels under the repository, so repo's .gitignore, .ignore and
       // info/exclude apply only through the parent folders.
       return d / "repo/inner";
     }},
    {"parent folder rules outside git",
     [](const fs::path& d) {
       put_file(d / "outer/.gitignore", "*.gen\n");
       put_file(d / "outer/.ignore", "skipme\n");
       for (const char* f : {"outer/inner/a.gen", "outer/inner/skipme", "outer/inner/ok.txt"}) put_file(d / f, "x");
       return d / "outer/inner";
     }},
    {".git and node_modules as files and folders, .config searched",
     [](const fs::path& d) {
       // "node_modulesx" checks that only the whole name is left out. ".config" is hidden but must
       // still be listed.
       for (const char* f : {"node_modules/x.js", "sub/node_modules", "sub/.git", ".git/config",
                             "a/node_modules/deep/y.js", ".config/app.conf", "sub/ok.txt", "node_modulesx"}) {
         put_file(d / f, "x");
       }
       return d;
     }},
    {"links, a link loop, a FIFO and odd names",
     [](const fs::path& d) {
       put_file(d / "a.txt", "x");
       put_file(d / "sub/b.txt", "x");
       // "loop" points at its own folder and "sub/up" at its parent's; a walk that followed links
       // would come back to the same folders again and again.
       fs::create_directory_symlink(".", d / "loop");
       fs::create_directory_symlink("..", d / "sub/up");
       fs::create_symlink("a.txt", d / "link.txt");
       fs::create_symlink("missing", d / "dangling");
       // main.c is a FIFO, neither a regular file nor a folder.
       EXPECT_EQ(::mkfifo((d / "main.c").c_str(), 0600), 0);
       // These names hold bytes that are not valid UTF-8, a newline and a space.
       put_file(d / "bad\xff\xfe.txt", "x");
       put_file(d / "new\nline.txt", "x");
       put_file(d / "sp ace/t.txt", "x");
       return d;
     }},
    {"ignore files with invalid lines and 100,000 lines",
     [](const fs::path& d) {
       git_init(d);
       // Five lines of doubtful form come first and must not break parsing of the rest. The loop
       // writes file0.txt to file99999.txt, so file100000.txt stays walkable. "*.gen[0-9]" matches
       // x.gen1 but not x.gena.
       std::string big = "[unclosed\nbad\\\n**/\n/\n!\n";
       for (int i = 0; i < 100000; ++i) big += "file" + std::to_string(i) + ".txt\n";
       big += "*.gen[0-9]\n";
       put_file(d / ".gitignore", big);
       for (const char* f : {"file7.txt", "file99999.txt", "file100000.txt", "x.gen1", "x.gena", "[unclosed",
                             "bad"}) {
         put_file(d / f, "x");
       }
       return d;
     }},
};

TEST(Walker, WalksTheFilesRipgrepWalks) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.name);
    // Each fixture has a fresh home: global git files of one do not leak.
    fs::path home = std::getenv("HOME");
    fs::remove_all(home / ".gitconfig");
    fs::remove_all(home / ".config/git");
    // A fresh folder per fixture keeps one fixture's files out of the next one's comparison.
    fs::path root = f.make(test::fresh_dir("walk"));
    auto want = ripgrep_files(root);
    ASSERT_FALSE(want.empty());
    // Four workers and then one must both give ripgrep's set, so the result cannot depend on how
    // entries are split between threads.
    EXPECT_EQ(walked_files(root), want);
    EXPECT_EQ(walked_files(root, 1), want);
  }
}

TEST(Walker, RootThatIsNotAFolderGivesNoEntry) {
  fs::path d = test::fresh_dir("walk-root");
  put_file(d / "file.txt", "x");
  // A regular file, a missing path and an empty path are each rejected before any entry reaches
  // the visitor.
  for (fs::path root : {d / "file.txt", d / "missing", fs::path()}) {
    int visits = 0;
    walk(root.string(), {2, search_entry_filter}, [&](const WalkEntry&) {
      ++visits;
      return true;
    });
    EXPECT_EQ(visits, 0) << root;
  }
}

TEST(Walker, FalseFromTheVisitorEndsTheWalk) {
  fs::path d = test::fresh_dir("walk-stop");
  // 40 folders of 50 files each, 2000 files in all, so the walk is far from done when the first
  // file stops it.
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 50; ++j) put_file(d / ("d" + std::to_string(i)) / ("f" + std::to_string(j)), "x");
  for (unsigned threads : {1u, 4u}) {
    std::atomic<bool> stopped{false};
    std::atomic<int> after{0};
    walk(d.string(), {threads, search_entry_filter}, [&](const WalkEntry& e) {
      // Once stopped, every later call is counted in `after` and answers false again.
      if (stopped) {
        ++after;
        return false;
      }
      // Folders are let through, so the stop comes from the first regular file.
      if (e.kind != WalkEntry::Kind::File) return true;
      stopped = true;
      return false;
    });
    EXPECT_TRUE(stopped);
    // A thread ends at its next entry: the others may each be handed one
    // more entry that was under way.
    EXPECT_LE(after.load(), static_cast<int>(threads) - 1) << threads;
  }
}

TEST(Walker, WorkerIndexStaysBelowTheThreadCount) {
  fs::path d = test::fresh_dir("walk-index");
  // 200 files at the root, enough for all three workers to be handed entries.
  for (int i = 0; i < 200; ++i) put_file(d / ("f" + std::to_string(i)), "x");
  std::atomic<unsigned> highest{0};
  std::atomic<int> files{0};
  walk(d.string(), {3, search_entry_filter}, [&](const WalkEntry& e) {
    unsigned seen = highest.load();
    // Keeps the largest worker index seen. On failure compare_exchange_weak reloads `seen`, and
    // the loop ends once `seen` is at least e.worker. A spurious failure only costs another turn.
    while (e.worker > seen && !highest.compare_exchange_weak(seen, e.worker)) {
    }
    ++files;
    return true;
  });
  EXPECT_EQ(files.load(), 200);
  // Three workers may use indexes 0, 1 and 2 only.
  EXPECT_LT(highest.load(), 3u);
}

}  // namespace

namespace {

TEST(Walker, StaysOnTheRootsFileSystem) {
  // /dev/shm is a file system of its own inside /dev.
  struct stat dev_st, shm_st;
  ASSERT_EQ(::stat("/dev", &dev_st), 0);
  ASSERT_EQ(::stat("/dev/shm", &shm_st), 0);
  // Without separate devices the test would prove nothing about crossing file systems, so it stops
  // here.
  ASSERT_NE(dev_st.st_dev, shm_st.st_dev);
  char name[] = "/dev/shm/tarnel-walk-XXXXXX";
  // mkstemp replaces the X's and creates the file, so the walk has a real entry on the other file
  // system.
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The path relative to the /dev root: "/dev/shm/tarnel-walk-abc123" becomes
  // "shm/tarnel-walk-abc123".
  std::string below = std::string(name).substr(std::strlen("/dev/"));
  bool shm_seen = false, file_seen = false;
  std::mutex m;
  walk("/dev", {4, search_entry_filter}, [&](const WalkEntry& e) {
    std::lock_guard lock(m);
    // The shm folder itself must still be reported as an entry of /dev; only what lies below it is
    // left out.
    if (e.rel == "shm") shm_seen = true;
    if (e.rel == below) file_seen = true;
    return true;
  });
  // The walk from /dev/shm runs before the unlink on the next line, while the file still exists.
  auto from_shm = walked_files("/dev/shm");
  ::unlink(name);
  EXPECT_TRUE(shm_seen);
  // The file sits on another device than /dev, so the walk from /dev must not reach it.
  EXPECT_FALSE(file_seen);
  // Walked from its own root, the file is there.
  EXPECT_TRUE(from_shm.count(below.substr(4)));
}

}  // namespace
