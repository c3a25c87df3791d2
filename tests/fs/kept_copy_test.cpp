// The store of old contents of files on servers: private from the first
// instant, names that stay inside it whatever the server calls its files,
// copies that go or stay as the write they guard ends, and its bounds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fs/kept_copy.hpp"
#include "fs_helpers.hpp"
#include "lib/command.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace kept_copy_test {

namespace stdfs = std::filesystem;

std::string read_back(const fs::KeptCopy& copy) {
  std::string out(copy.size() + 16, '\0');
  out.resize(copy.read_at(0, out.data(), out.size()));
  return out;
}

// With a umask that narrows nothing, the store and the copy still take the
// private modes they are made with; dropped (or destroyed without a word)
// the copy is gone, kept it stays whole where its path says.
TEST(KeptCopy, PrivateFromTheStartAndGoneUnlessKept) {
  // The data folder too, when the store is the first thing made in it.
  stdfs::remove_all(fs::kept_copies_dir().parent_path());
  const mode_t old_mask = ::umask(0);
  std::string dropped;
  std::string destroyed;
  std::string kept;
  {
    fs::KeptCopy a("index.php");
    fs::KeptCopy b("index.php");
    fs::KeptCopy c("notes.txt");
    EXPECT_EQ(mode_of(fs::kept_copies_dir()), 0700u);
    EXPECT_EQ(mode_of(fs::kept_copies_dir().parent_path()), 0700u);
    EXPECT_EQ(mode_of(a.path()), 0600u);
    EXPECT_NE(a.path(), b.path());
    a.write("old ");
    a.write("bytes");
    a.flush();
    EXPECT_EQ(a.size(), 9u);
    EXPECT_EQ(read_back(a), "old bytes");
    c.write("the only copy");
    dropped = a.path();
    destroyed = b.path();
    a.drop();
    EXPECT_FALSE(stdfs::exists(dropped));
    kept = c.keep();
  }
  ::umask(old_mask);
  EXPECT_FALSE(stdfs::exists(destroyed));
  EXPECT_EQ(get(kept), "the only copy");
  EXPECT_EQ(stdfs::path(kept).parent_path(), fs::kept_copies_dir());
  EXPECT_EQ(names_in(fs::kept_copies_dir()).size(), 1u);
}

// Whatever the server names its file, the copy's name is one plain name in
// the store, of bounded length.
TEST(KeptCopy, ServerNamesStayInsideTheStore) {
  const std::string names[] = {"../../escape", "a/b", "..", "", "line\nbreak", "été.txt", std::string(4000, 'x')};
  for (const auto& name : names) {
    fs::KeptCopy copy(name);
    const stdfs::path p = copy.path();
    EXPECT_EQ(p.parent_path(), fs::kept_copies_dir()) << name;
    EXPECT_EQ(p.filename().string().find_first_not_of(
                  "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-"),
              std::string::npos)
        << name;
    EXPECT_LE(p.filename().string().size(), 100u) << name;
    EXPECT_TRUE(stdfs::is_regular_file(p)) << name;
  }
  EXPECT_TRUE(names_in(fs::kept_copies_dir()).empty());
}

// A store someone widened is narrowed before a copy goes in; a link or a
// file at its place, or a folder of another user, is not used at all.
TEST(KeptCopy, StoreAtItsPlaceMustBeThisUsersPrivateFolder) {
  const auto store = fs::kept_copies_dir();
  stdfs::create_directories(store);
  ::chmod(store.c_str(), 0777);
  { fs::KeptCopy copy("f"); }
  EXPECT_EQ(mode_of(store), 0700u);

  auto elsewhere = fresh_dir("kept-elsewhere");
  stdfs::remove_all(store);
  stdfs::create_directory_symlink(elsewhere, store);
  EXPECT_THROW(fs::KeptCopy("f"), CommandError);
  EXPECT_TRUE(names_in(elsewhere).empty());
  stdfs::remove(store);

  put(store, "");
  EXPECT_THROW(fs::KeptCopy("f"), CommandError);
  stdfs::remove(store);

  if (::geteuid() == 0) {
    stdfs::create_directory(store);
    ASSERT_EQ(::chown(store.c_str(), 4242, 4242), 0);
    try {
      fs::KeptCopy copy("f");
      ADD_FAILURE() << "a copy went into another user's folder";
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find("appartient à un autre utilisateur"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(names_in(store).empty());
  }
}

// The store's bounds: a new copy is refused once it holds its number of
// copies; the bytes of the copies (a sparse file stands for them) leave a
// new copy only the room that remains.
TEST(KeptCopy, FullStoreRefusesNewCopiesAndBytes) {
  const auto store = fs::kept_copies_dir();
  { fs::KeptCopy make_store("f"); }
  for (std::size_t i = 0; i + 1 < fs::kMaxKeptCopies; ++i) put(store / ("k" + std::to_string(i)), "");
  { fs::KeptCopy last("f"); }
  put(store / "one-more", "");
  try {
    fs::KeptCopy copy("f");
    ADD_FAILURE() << "a copy beyond the store's number";
  } catch (const CommandError& e) {
    EXPECT_NE(std::string(e.what()).find("est pleine"), std::string::npos) << e.what();
  }
  EXPECT_EQ(names_in(store).size(), fs::kMaxKeptCopies);

  stdfs::remove_all(store);
  stdfs::create_directory(store);
  {
    const int fd = ::open((store / "big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fs::kMaxKeptBytes - 10)), 0);
    ::close(fd);
  }
  fs::KeptCopy copy("f");
  copy.write(std::string(6, 'a'));
  EXPECT_THROW(copy.write(std::string(5, 'b')), CommandError);
  copy.write(std::string(4, 'c'));
  EXPECT_EQ(read_back(copy), "aaaaaacccc");
}

// Copies filled at once share the room the store has left: each write is
// measured against what all of them hold by then, not against the room left
// when its copy was made.
TEST(KeptCopy, CopiesFilledAtOnceShareTheRoom) {
  const auto store = fs::kept_copies_dir();
  { fs::KeptCopy make_store("f"); }
  {
    const int fd = ::open((store / "big").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(fs::kMaxKeptBytes - 10)), 0);
    ::close(fd);
  }
  fs::KeptCopy a("a");
  fs::KeptCopy b("b");
  a.write(std::string(6, 'a'));
  EXPECT_THROW(b.write(std::string(6, 'b')), CommandError);
  b.write(std::string(4, 'b'));
  EXPECT_THROW(a.write("a"), CommandError);
  EXPECT_EQ(read_back(a), "aaaaaa");
  EXPECT_EQ(read_back(b), "bbbb");
  stdfs::remove(store / "big");
}

}  // namespace kept_copy_test
}  // namespace tarnel::test
