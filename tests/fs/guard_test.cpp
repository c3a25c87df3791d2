// The save guard against changes its time cannot show: another program's
// change within one tick of the file system's clock (same time, same or other
// size), on /tmp and on a file system that keeps whole seconds; and reads that
// race a replacement by rename, each answer's content and time from one
// version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "fs_helpers.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using Json = tarnel::Json;

// Sets both times of `p` exactly.
void set_times(const stdfs::path& p, const struct timespec& t) {
  struct timespec both[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), both, 0), 0) << p;
}

struct timespec mtime_of(const stdfs::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  return st.st_mtim;
}

// A small ext4 whose inodes keep whole seconds only, mounted from a loop
// image for the test's life; `why` tells why it could not be made.
struct SecondsFileSystem {
  stdfs::path image, mount;
  bool mounted = false;
  std::string why;
  SecondsFileSystem() {
    auto d = fresh_dir("seconds-fs");
    image = d / "fs.img";
    mount = d / "mnt";
    stdfs::create_directory(mount);
    if (::geteuid() != 0) {
      why = "mounting a loop file system needs root";
      return;
    }
    std::string make = "truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q -I 128 '" + image.string() +
                       "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) {
      why = "mkfs.ext4 failed";
      return;
    }
    std::string mnt = "mount -o loop '" + image.string() + "' '" + mount.string() + "' 2>/dev/null";
    if (std::system(mnt.c_str()) != 0) {
      why = "this machine allows no loop mount";
      return;
    }
    mounted = true;
  }
  ~SecondsFileSystem() {
    if (mounted) (void)std::system(("umount '" + mount.string() + "'").c_str());
  }
};

enum class Change { InPlaceSameSize, InPlaceOtherSize, ReplacedSameSize };

void outside_change(const stdfs::path& p, Change c) {
  switch (c) {
    case Change::InPlaceSameSize: {
      int fd = ::open(p.c_str(), O_WRONLY);
      ASSERT_EQ(::pwrite(fd, "THEIRS", 6, 0), 6);
      ::close(fd);
      break;
    }
    case Change::InPlaceOtherSize:
      put(p, "theirs, longer than the first text");
      break;
    case Change::ReplacedSameSize: {
      auto tmp = p.string() + ".other";
      put(tmp, "THEIRS text");
      stdfs::rename(tmp, p);
      break;
    }
  }
}

void check_same_tick_changes(const stdfs::path& d) {
  Harness h;
  struct Case {
    const char* name;
    Change change;
  };
  for (const auto& c : {Case{"in place, same size", Change::InPlaceSameSize},
                        Case{"in place, other size", Change::InPlaceOtherSize},
                        Case{"replaced by rename, same size", Change::ReplacedSameSize}}) {
    auto p = d / "f.txt";
    put(p, "first text!");
    auto fc = h.ok("read_file", {{"path", p.string()}});
    auto before = mtime_of(p);
    outside_change(p, c.change);
    // The change kept the time the page saw, as a change within one tick does.
    set_times(p, before);
    auto after = get(p);
    EXPECT_EQ(h.err("write_file", {{"path", p.string()}, {"content", "mine"}, {"encoding", "utf-8"},
                                   {"expectedMtime", fc["mtime"]}}),
              "CONFLIT")
        << c.name;
    EXPECT_EQ(get(p), after) << c.name;
  }
  // Without an outside change, saves follow each other.
  auto p = d / "g.txt";
  put(p, "start");
  auto m = h.ok("read_file", {{"path", p.string()}})["mtime"];
  for (const char* text : {"one", "two", "three"}) {
    m = h.ok("write_file", {{"path", p.string()}, {"content", text}, {"encoding", "utf-8"}, {"expectedMtime", m}});
    EXPECT_EQ(get(p), text);
  }
}

TEST(SaveGuard, SameTickChangesOnTmp) { check_same_tick_changes(fresh_dir("guard-tmp")); }

TEST(SaveGuard, SameSecondChangesOnASecondsFileSystem) {
  SecondsFileSystem fs;
  if (!fs.mounted) GTEST_SKIP() << fs.why;
  check_same_tick_changes(fs.mount);
}

// Another program replaces the file by rename again and again, each version's
// text naming its own time; every read pairs a text with its own time.
TEST(ReadFile, ContentAndTimeFromOneVersion) {
  Harness h;
  auto d = fresh_dir("read-race");
  auto p = d / "f.txt";
  auto version_text = [](int n) { return "version " + std::to_string(n) + "\n"; };
  put(p, version_text(1));
  set_times(p, {1, 0});
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int n = 2; !stop.load(); ++n) {
      auto tmp = d / "f.tmp";
      int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      auto text = version_text(n);
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) break;
      struct timespec t[2] = {{n, 0}, {n, 0}};
      ::futimens(fd, t);
      ::close(fd);
      ::rename(tmp.c_str(), p.c_str());
    }
  });
  int mismatched = 0;
  for (int i = 0; i < 200; ++i) {
    auto fc = h.ok("read_file", {{"path", p.string()}});
    auto n = fc["mtime"].get<std::uint64_t>() / 1000;
    if (fc["content"] != version_text(static_cast<int>(n))) ++mismatched;
  }
  stop = true;
  writer.join();
  EXPECT_EQ(mismatched, 0);
}

}  // namespace
}  // namespace tarnel::test
