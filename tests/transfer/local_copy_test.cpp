// Local copies through the dispatcher: the refusals checked for every source
// before anything is copied, folders merged with existing ones, files
// replaced, ".DS_Store" left behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "peers.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

Json copy_args(const std::vector<std::string>& sources, const std::string& target) {
  Json list = Json::array();
  for (const auto& s : sources) list.push_back(source(s, true));
  return Json{{"sources", list}, {"target", target}};
}

// w/site (a.txt, css/s.css, .DS_Store), w/site2, w/other.txt
sfs::path make_tree(const std::string& name) {
  auto w = fresh_dir(name);
  write_file(w / "site" / "a.txt", "new a");
  write_file(w / "site" / "css" / "s.css", "css");
  write_file(w / "site" / ".DS_Store", "junk");
  sfs::create_directories(w / "site2");
  write_file(w / "other.txt", "other");
  return w;
}

TEST(CopyLocal, RefusalsCopyNothing) {
  auto w = make_tree("copy-refused");
  const std::string W = w.string();
  const std::string inside = "« site » ne peut pas être copié dans lui-même.";
  const std::string here = "« site » est déjà dans ce dossier.";
  struct Case {
    std::vector<std::string> sources;
    std::string target;
    std::string error;
  } cases[] = {
      {{W + "/site"}, W + "/site", inside},
      {{W + "/site"}, W + "/site/css", inside},
      {{W + "/site/"}, W + "/site", inside},
      {{W + "/site"}, W, here},
      {{W + "/site/"}, W + "/", here},
      {{W + "//site"}, W, here},
      // The first source is fine, the second is refused: neither is copied.
      {{W + "/other.txt", W + "/site"}, W + "/site/css", inside},
  };
  Harness h;
  for (const auto& c : cases) {
    EXPECT_EQ(h.err("copy_local", copy_args(c.sources, c.target)), c.error) << c.sources.back() << " -> " << c.target;
  }
  EXPECT_FALSE(sfs::exists(w / "site" / "css" / "other.txt"));
  EXPECT_FALSE(sfs::exists(w / "site" / "site"));
  EXPECT_FALSE(sfs::exists(w / "site" / "css" / "site"));
}

TEST(CopyLocal, CopiesAndMerges) {
  auto w = make_tree("copy-done");
  Harness h;
  // A name that only starts like the source is another folder.
  EXPECT_EQ(h.ok("copy_local", copy_args({(w / "site").string()}, (w / "site2").string())), Json(nullptr));
  EXPECT_EQ(read_file(w / "site2" / "site" / "a.txt"), "new a");
  EXPECT_EQ(read_file(w / "site2" / "site" / "css" / "s.css"), "css");
  EXPECT_FALSE(sfs::exists(w / "site2" / "site" / ".DS_Store"));

  // Into a folder that holds one of the same name: files of the same name
  // replaced, the others kept.
  auto dest = w / "dest";
  write_file(dest / "site" / "a.txt", "old a");
  write_file(dest / "site" / "keep.txt", "kept");
  EXPECT_EQ(h.ok("copy_local", copy_args({(w / "site").string(), (w / "other.txt").string()}, dest.string())),
            Json(nullptr));
  EXPECT_EQ(read_file(dest / "site" / "a.txt"), "new a");
  EXPECT_EQ(read_file(dest / "site" / "keep.txt"), "kept");
  EXPECT_EQ(read_file(dest / "site" / "css" / "s.css"), "css");
  EXPECT_EQ(read_file(dest / "other.txt"), "other");

  // A source that vanished: its path and the system's text, nothing copied.
  auto gone = (w / "gone.txt").string();
  EXPECT_EQ(h.err("copy_local", copy_args({(w / "other.txt").string(), gone}, (w / "empty").string())),
            gone + " : No such file or directory (os error 2)");
  EXPECT_FALSE(sfs::exists(w / "empty"));
}

// A new destination takes its source's permission bits, whatever the umask.
TEST(CopyLocal, NewFilesTakeTheirSourcesMode) {
  auto w = fresh_dir("copy-mode");
  sfs::create_directories(w / "to");
  Harness h;
  for (const mode_t mode : {0755u, 0600u, 0640u}) {
    SCOPED_TRACE(mode);
    const auto src = w / ("f" + std::to_string(mode));
    write_file(src, "bytes");
    ASSERT_EQ(::chmod(src.c_str(), mode), 0);
    EXPECT_EQ(h.ok("copy_local", copy_args({src.string()}, (w / "to").string())), Json(nullptr));
    struct stat st {};
    ASSERT_EQ(::stat((w / "to" / src.filename()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

// A destination that is the source itself under another name (a second
// hard link, a symbolic link to it) already holds its bytes: the copy must
// not empty the file before reading it.
TEST(CopyLocal, OntoTheSourceItself) {
  auto w = fresh_dir("copy-itself");
  write_file(w / "a" / "f.txt", "the only copy");
  sfs::create_directories(w / "hard");
  sfs::create_hard_link(w / "a" / "f.txt", w / "hard" / "f.txt");
  sfs::create_directories(w / "soft");
  sfs::create_symlink(w / "a" / "f.txt", w / "soft" / "f.txt");
  Harness h;
  for (const char* target : {"hard", "soft"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(h.ok("copy_local", copy_args({(w / "a" / "f.txt").string()}, (w / target).string())), Json(nullptr));
    EXPECT_EQ(read_file(w / "a" / "f.txt"), "the only copy");
  }
  EXPECT_TRUE(sfs::is_symlink(w / "soft" / "f.txt"));
}

}  // namespace
