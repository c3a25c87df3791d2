// The replacement of a local file at its edges: an in-place write whose old
// bytes cannot be put back, links in shared folders, and the extended
// attributes that the system itself sets or drops.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "fs/staged_file.hpp"
#include "fs_helpers.hpp"
#include "lib/command.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace staged_test {

namespace stdfs = std::filesystem;



// A file with a second name is written in place; when the write fails and
// its old bytes cannot be put back either (here the file size limit, set
// once their copy was made), the copy stays where the error says, whole,
// private to the file's owner.
TEST(StagedFile, OldBytesThatCannotBePutBackStayInTheirCopy) {
  auto d = fresh_dir("putback");
  const std::string old(64 * 1024, 'o');
  put(d / "f.txt", old);
  ASSERT_EQ(::link((d / "f.txt").c_str(), (d / "twin.txt").c_str()), 0);
  // Another user's file, as root: the copy left behind is theirs to read.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((d / "f.txt").c_str(), 4242, 4343), 0);
  }

  std::string error;
  {
    fs::StagedFile staged(d / "f.txt");
    ASSERT_TRUE(staged.in_place());
    const std::string copy = staged.kept_copy();
    FileSizeLimit limit(16 * 1024);
    try {
      staged.write(std::string(100 * 1024, 'n'));
      ADD_FAILURE() << "the write went past the limit";
    } catch (const CommandError&) {
      try {
        staged.abandon();
        ADD_FAILURE() << "the old bytes were put back past the limit";
      } catch (const CommandError& e) {
        error = e.what();
      }
    }
    EXPECT_NE(error.find("File too large (os error 27) : l'ancien contenu n'a pas pu être remis en place ("),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("il est gardé dans « " + copy + " »."), std::string::npos) << error;
    EXPECT_TRUE(fs::tells_old_content_kept(error));
    EXPECT_EQ(get(copy), old);
  }
  // Kept after the object went too: it is the only whole copy.
  std::size_t copies = 0;
  for (const auto& name : names_in(d)) {
    if (fs::is_aside_name(name)) {
      ++copies;
      EXPECT_EQ(get(d / name), old);
      struct stat st {};
      ASSERT_EQ(::stat((d / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      if (root) {
        EXPECT_EQ(st.st_uid, 4242u);
      }
    }
  }
  EXPECT_EQ(copies, 1u);
}

// In a folder that everyone may write to, with the sticky bit (/tmp), a
// link of another user would let them choose what the program overwrites:
// it is followed only when it belongs to the folder's owner or to this
// process's user, as the system itself does.
TEST(StagedFile, LinksOfOtherUsersInSharedFolders) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link another owner needs root";
  auto d = fresh_dir("shared");
  auto victim = d / "victim.txt";
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t link_owner;
    bool followed;
  } cases[] = {
      {"stranger's link in a shared folder", 01777, 0, 4242, false},
      {"the folder owner's link", 01777, 4242, 4242, true},
      {"no sticky bit", 0777, 0, 4242, true},
      {"not writable by everyone", 01775, 0, 4242, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto folder = d / ("f" + std::to_string(++n));
    stdfs::create_directory(folder);
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, 0), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder_mode), 0);
    put(victim, "precious");
    auto link = folder / "report.txt";
    stdfs::create_symlink(victim, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, c.link_owner), 0);
    try {
      fs::StagedFile staged(link);
      staged.write("new");
      staged.commit();
      EXPECT_TRUE(c.followed) << "the link was followed";
    } catch (const CommandError& e) {
      EXPECT_FALSE(c.followed) << e.what();
      EXPECT_EQ(std::string(e.what()),
                "« " + link.string() + " » est le lien d'un autre utilisateur dans un dossier partagé : il n'est pas suivi.");
    }
    EXPECT_EQ(get(victim), c.followed ? "new" : "precious");
    EXPECT_TRUE(stdfs::is_symlink(link));
  }
}

// A link among the folders of the path is followed when it belongs to this
// process's user or to root, or when the folder it leads to belongs to the
// link's owner; another user's link into a folder not theirs would let them
// choose where the program writes, and is refused. Chains of links and
// "..", absolute and relative, are walked as the system does.
TEST(StagedFile, LinksAmongTheFoldersOfThePath) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link another owner needs root";
  auto d = fresh_dir("folder-links");
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t target_owner;  // of the folder the link leads to
    const char* text;    // the link's text ("{}": the test's folder, "{name}": its name)
    bool followed;
  } cases[] = {
      {"own link", 0, 4244, "{}/t1", true},
      {"a user's link to their folder", 4242, 4242, "{}/t2", true},
      {"a user's link to another's folder", 4242, 4244, "{}/t3", false},
      {"a user's link to root's folder", 4242, 0, "t4", false},
      {"a user's relative link through ..", 4242, 4242, "../{name}/t5/.", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    auto target = d / ("t" + std::to_string(n));
    stdfs::create_directory(target);
    ASSERT_EQ(::chown(target.c_str(), c.target_owner, 0), 0);
    put(target / "f.txt", "precious");
    std::string text = c.text;
    if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, d.string());
    if (auto at = text.find("{name}"); at != std::string::npos) text.replace(at, 6, d.filename().string());
    auto link = d / ("l" + std::to_string(n));
    stdfs::create_symlink(text, link);
    ASSERT_EQ(::lchown(link.c_str(), c.link_owner, 0), 0);
    // Through a second link of root's: the rule holds at every step.
    auto outer = d / ("o" + std::to_string(n));
    stdfs::create_symlink(link.filename(), outer);
    try {
      fs::StagedFile staged(outer / "f.txt");
      staged.write("new");
      staged.commit();
      EXPECT_TRUE(c.followed) << "the link was followed";
    } catch (const CommandError& e) {
      EXPECT_FALSE(c.followed) << e.what();
      EXPECT_EQ(std::string(e.what()), "« " + link.string() +
                                           " » est le lien d'un autre utilisateur vers un dossier qui n'est pas le "
                                           "sien : il n'est pas suivi.");
    }
    EXPECT_EQ(get(target / "f.txt"), c.followed ? "new" : "precious");
    EXPECT_EQ(names_in(target), std::set<std::string>{"f.txt"});
  }
}

// The new file has the old one's attributes and no others: not the access
// list the folder's default one would give a new file, and the capabilities
// that the system drops from a file whenever it is written are set again.
TEST(StagedFile, AttributesAsTheOldFileHadThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusted attributes and capabilities need root";
  auto d = fresh_dir("attrs");
  const std::string inherited = acl_value({{0x01, 7, kNoAclId}, {0x02, 7, 4242}, {0x04, 5, kNoAclId},
                                           {0x10, 7, kNoAclId}, {0x20, 5, kNoAclId}});
  ASSERT_EQ(::setxattr(d.c_str(), "system.posix_acl_default", inherited.data(), inherited.size(), 0), 0);
  auto f = d / "tool";
  put(f, "old");
  // The new file the folder would make has the inherited list: the old one
  // loses it, as a file made before the default.
  ASSERT_EQ(::removexattr(f.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(::chmod(f.c_str(), 0755), 0);
  ASSERT_EQ(::setxattr(f.c_str(), "user.note", "blue", 4, 0), 0);
  ASSERT_EQ(::setxattr(f.c_str(), "trusted.mark", "t", 1, 0), 0);
  // cap_net_bind_service, permitted and effective.
  const std::uint32_t cap[5] = {0x02000001, 1u << 10, 0, 0, 0};
  ASSERT_EQ(::setxattr(f.c_str(), "security.capability", cap, sizeof cap, 0), 0);
  const auto before = xattrs_of(f);
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  const ino_t old_ino = st.st_ino;

  fs::StagedFile staged(f);
  ASSERT_FALSE(staged.in_place());
  staged.write("new bytes");
  staged.commit();

  EXPECT_EQ(get(f), "new bytes");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, old_ino) << "replaced in place, where a new file could stand";
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  const auto after = xattrs_of(f);
  EXPECT_EQ(after, before);
  EXPECT_EQ(after.at("user.note"), "blue");
  EXPECT_EQ(after.at("trusted.mark"), "t");
  EXPECT_EQ(names_in(d), std::set<std::string>{"tool"});
}

}  // namespace staged_test
}  // namespace tarnel::test
