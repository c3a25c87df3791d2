// Folder watching: batches of "fs-changed" with paths built from the folder
// text as sent, and folders changed as a whole where changes went unnamed.
#include <gtest/gtest.h>

#include <fstream>
#include <filesystem>
#include <set>

#include "fs_helpers.hpp"
#include "test_support.hpp"
#include "watch/test_hooks.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using Json = tarnel::Json;
using namespace std::chrono_literals;

// One "fs-changed" batch in either form: a list of paths, or
// {"folders": [...], "paths": [...]}.
struct WatchBatch {
  std::set<std::string> paths, folders;
};
WatchBatch watch_batch(const std::string& payload) {
  auto j = Json::parse(payload);
  WatchBatch b;
  const Json& paths = j.is_array() ? j : j.at("paths");
  for (const auto& p : paths) b.paths.insert(p.get<std::string>());
  if (j.is_object()) {
    for (const auto& f : j.at("folders")) b.folders.insert(f.get<std::string>());
  }
  return b;
}

class WatchTest : public ::testing::Test {
 protected:
  void TearDown() override {
    watch_test_hooks::hold_reads = false;
    // Stop every watch and let queued events drain before the app goes.
    h.ok("watch_dirs", {{"dirs", Json::array()}});
    pump_until([] { return false; }, 300ms);
  }

  void watch(const std::vector<std::string>& dirs) {
    EXPECT_TRUE(h.ok("watch_dirs", {{"dirs", dirs}}).is_null());
  }

  // The payloads of "fs-changed" events that arrive in `wait`, from now on.
  std::vector<Json> batches(std::chrono::milliseconds wait) {
    pump_until([] { return false; }, wait);
    std::vector<Json> out;
    for (std::size_t i = seen_; i < h.shell.events.size(); ++i) {
      if (h.shell.events[i].first == "fs-changed") {
        out.push_back(Json::parse(h.shell.events[i].second));
      }
    }
    seen_ = h.shell.events.size();
    return out;
  }

  // Waits for the first batch, then a little longer for any further one.
  std::vector<Json> next_batches() {
    std::size_t start = seen_;
    pump_until([&] {
      for (std::size_t i = start; i < h.shell.events.size(); ++i) {
        if (h.shell.events[i].first == "fs-changed") return true;
      }
      return false;
    }, 5s);
    return batches(400ms);
  }

  Harness h;
  std::size_t seen_ = 0;
};

TEST_F(WatchTest, OneBatchPerBurstWithPathsAsSent) {
  auto d = fresh_dir("watch");
  put(d / "a.txt", "a");
  watch({d.string() + "/"});
  put(d / "a.txt", "changed");
  put(d / "b.txt", "new");
  stdfs::create_directory(d / "sub");
  auto got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  std::set<std::string> paths;
  for (auto& p : got[0]) paths.insert(p.get<std::string>());
  EXPECT_EQ(paths, (std::set<std::string>{d.string() + "/a.txt", d.string() + "/b.txt",
                                          d.string() + "/sub"}));
  EXPECT_EQ(got[0].size(), paths.size()) << "duplicates in " << got[0].dump();

  // Renames report both names.
  stdfs::rename(d / "b.txt", d / "c.txt");
  got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({d.string() + "/b.txt", d.string() + "/c.txt"}));
}

TEST_F(WatchTest, ReadsAndDeeperFoldersSendNothing) {
  auto d = fresh_dir("watch-quiet");
  put(d / "f.txt", "content");
  stdfs::create_directory(d / "sub");
  watch({d.string()});
  EXPECT_EQ(get(d / "f.txt"), "content");  // open, read, close: access only
  EXPECT_TRUE(batches(500ms).empty());
  // A file inside an unwatched subfolder: at most the subfolder itself.
  put(d / "sub" / "deep.txt", "x");
  for (auto& b : batches(500ms)) {
    for (auto& p : b) EXPECT_EQ(p, d.string() + "/sub");
  }
}

TEST_F(WatchTest, KeepsOnlyFoldersAndFollowsTheSet) {
  auto one = fresh_dir("watch-one");
  auto two = fresh_dir("watch-two");
  put(one / "file", "");
  // A file, a missing path, the same folder twice in two spellings.
  watch({(one / "file").string(), (one / "missing").string(), one.string(), one.string() + "//",
         two.string()});
  put(one / "x", "1");
  auto got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({one.string() + "/x"}));

  // The same set again changes nothing; dropping `one` stops its events.
  watch({one.string(), two.string()});
  watch({two.string()});
  put(one / "y", "2");
  EXPECT_TRUE(batches(500ms).empty());
  put(two / "z", "3");
  got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({two.string() + "/z"}));

  // An empty list stops every watch.
  watch({});
  put(two / "w", "4");
  EXPECT_TRUE(batches(500ms).empty());

  // Watched again, events come back.
  watch({two.string()});
  put(two / "v", "5");
  got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({two.string() + "/v"}));
}

TEST_F(WatchTest, FolderNamedTwiceThroughALink) {
  auto base = fresh_dir("watch-link");
  stdfs::create_directory(base / "real");
  stdfs::create_directory_symlink(base / "real", base / "alias");
  watch({(base / "real").string(), (base / "alias").string()});
  put(base / "real" / "f", "x");
  auto got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({(base / "alias" / "f").string(), (base / "real" / "f").string()}));
  // Dropping one name keeps the other's watch, which the kernel shares.
  watch({(base / "real").string()});
  put(base / "real" / "g", "y");
  got = next_batches();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Json({(base / "real" / "g").string()}));
}

TEST_F(WatchTest, FolderRemovedAndCreatedAgain) {
  auto base = fresh_dir("watch-gone");
  auto d = base / "d";
  stdfs::create_directory(d);
  watch({d.string()});
  stdfs::remove(d);
  batches(400ms);
  stdfs::create_directory(d);
  // The page names the same set; the folder is watched again.
  watch({d.string()});
  put(d / "again", "x");
  auto got = next_batches();
  ASSERT_GE(got.size(), 1u);
  // The folder comes back as changed as a whole (with its own path), and
  // the new file is named unless it was made before the watch was back.
  std::set<std::string> paths, folders;
  for (const auto& b : got) {
    auto batch = watch_batch(b.dump());
    paths.merge(batch.paths);
    folders.merge(batch.folders);
  }
  auto again = d.string() + "/again";
  paths.erase(d.string());
  EXPECT_TRUE(paths.count(again) || folders.count(d.string()));
  paths.erase(again);
  folders.erase(d.string());
  EXPECT_TRUE(paths.empty() && folders.empty()) << got.size() << " batches: " << got[0].dump();
}

TEST_F(WatchTest, SteadyStreamStillReported) {
  auto d = fresh_dir("watch-stream");
  watch({d.string()});
  // A change every 100 ms for 1.5 s never leaves 200 ms of quiet.
  auto start = std::chrono::steady_clock::now();
  std::size_t before = seen_;
  int k = 0;
  while (std::chrono::steady_clock::now() - start < 1500ms) {
    put(d / "log", std::to_string(k++));
    pump_until([] { return false; }, 100ms);
  }
  std::size_t during = 0;
  for (std::size_t i = before; i < h.shell.events.size(); ++i) {
    during += h.shell.events[i].first == "fs-changed";
  }
  EXPECT_GE(during, 1u);
}

}  // namespace
}  // namespace tarnel::test

namespace tarnel::test {
namespace {

// Waits until some "fs-changed" batch from event `from` on names `path`,
// or, with `whole_ok`, reports its folder as changed as a whole.
bool reported(Harness& h, std::size_t from, const std::string& path, bool whole_ok = false) {
  auto folder = stdfs::path(path).parent_path().string();
  return pump_until([&] {
    for (std::size_t i = from; i < h.shell.events.size(); ++i) {
      if (h.shell.events[i].first != "fs-changed") continue;
      auto b = watch_batch(h.shell.events[i].second);
      if (b.paths.count(path) || (whole_ok && b.folders.count(folder))) return true;
    }
    return false;
  }, 5s);
}

// Makes the folder again (`make`, with the folder the first time), then
// writes a file in it, then another: both must be reported, each in a batch
// that comes after it was written. The first may be made before the folder
// is watched again, which then reports the folder as a whole; the second is
// named. `tag` tells the names of one round from those of the last, whose
// removal is reported too.
::testing::AssertionResult followed_when_made(Harness& h, const stdfs::path& folder,
                                              const std::string& tag,
                                              const std::function<void()>& make) {
  for (std::string kind : {"made", "changed"}) {
    auto mark = h.shell.events.size();
    if (kind == "made") make();
    auto file = folder / (kind + tag + ".txt");
    put(file, kind);
    if (!reported(h, mark, file.string(), kind == "made")) {
      return ::testing::AssertionFailure() << file.string() << " not reported";
    }
  }
  return ::testing::AssertionSuccess();
}

// A watched folder deleted (or moved away) and made again is watched again
// without a new watch_dirs, also when the folder above it went too.
TEST_F(WatchTest, FolderMadeAgainIsWatchedAgain) {
  struct Case {
    const char* name;
    std::string removed;  // below the base: what is deleted
    bool moved = false;   // moved aside instead
  };
  for (const auto& c : {Case{"the folder itself", "w"}, Case{"its parent too", "p"},
                        Case{"the folder moved away", "w", true}}) {
    auto base = fresh_dir("watch-again");
    auto folder = std::string(c.removed) == "w" ? base / "w" : base / "p" / "w";
    stdfs::create_directories(folder);
    watch({folder.string()});
    put(folder / "a.txt", "a");
    ASSERT_TRUE(reported(h, 0, (folder / "a.txt").string())) << c.name;

    // Removed and made again at once, several times: the watch's reader may
    // look for the folder just before it is made again.
    for (int round = 0; round < 20; ++round) {
      if (c.moved) {
        stdfs::rename(base / c.removed, base / (c.removed + "-old" + std::to_string(round)));
      } else {
        stdfs::remove_all(base / c.removed);
      }
      ASSERT_TRUE(followed_when_made(h, folder, std::to_string(round),
                                     [&] { stdfs::create_directories(folder); }))
          << c.name << ", round " << round;
    }
    watch({});
  }
}

// Test hook: makes one folder when the reader is about to watch another
// as a lookout, from inside the reader (between its look for the folders
// on the way and its watch).
std::atomic<int> made_inside_reader{0};
std::string lookout_trigger, made_by_hook;  // set before the hook is armed
void make_folder_before_lookout(const std::string& folder) {
  if (folder != lookout_trigger || made_inside_reader.load() != 0) return;
  stdfs::create_directory(made_by_hook);
  made_inside_reader = 1;
}

// A watched folder base/p/w beside a watched probe folder.
class WatchRaceTest : public WatchTest {
 protected:
  void SetUp() override {
    base = fresh_dir("watch-race");
    folder = base / "p" / "w";
    probe = base / "probe";
    stdfs::create_directories(folder);
    stdfs::create_directory(probe);
    watch({folder.string(), probe.string()});
  }

  void TearDown() override {
    watch_test_hooks::before_lookout = nullptr;
    WatchTest::TearDown();
  }

  // Returns once the reader has dealt with every change made before: a
  // file written in the probe folder comes back after them.
  bool settle() {
    auto mark = h.shell.events.size();
    auto file = probe / ("settle" + std::to_string(settles_++));
    put(file, "x");
    return reported(h, mark, file.string());
  }

  stdfs::path base, folder, probe;
  int settles_ = 0;
};

// A missing folder's lookout sits on the nearest folder above it that
// exists. A folder on the way down made just before that watch is in place
// must not leave the lookout too high, blind to the folder made in it.
TEST_F(WatchRaceTest, FolderMadeAgainUnderAFolderMadeMeanwhile) {
  lookout_trigger = base.string();
  made_by_hook = (base / "p").string();
  made_inside_reader = 0;
  watch_test_hooks::before_lookout = make_folder_before_lookout;
  stdfs::remove_all(base / "p");
  ASSERT_TRUE(pump_until([] { return made_inside_reader.load() != 0; }, 5s));
  ASSERT_TRUE(settle());
  EXPECT_TRUE(followed_when_made(h, folder, "", [&] { stdfs::create_directory(folder); }));
}

// The lookout's folder renamed away: the folder made again at the old
// place is found.
TEST_F(WatchRaceTest, FolderMadeAgainAfterTheFolderAboveMoved) {
  stdfs::remove(folder);
  ASSERT_TRUE(settle());  // the lookout is on "p" now
  stdfs::rename(base / "p", base / "p.old");
  EXPECT_TRUE(followed_when_made(h, folder, "", [&] { stdfs::create_directories(folder); }));
}

// How many events the kernel queues for one watcher before it drops them.
int queued_events_limit() {
  std::ifstream f("/proc/sys/fs/inotify/max_queued_events");
  int n = 0;
  f >> n;
  return n;
}

// The core too busy to read its watcher while a build makes tens of
// thousands of files: once its queue is full the kernel drops changes and
// only says that it did. Every watched folder is then reported as changed
// as a whole; the watches of folders replaced or removed meanwhile (whose
// ends were dropped too) are placed again; later changes are named again.
TEST_F(WatchTest, LostEventsReportEveryFolderAsAWhole) {
  int limit = queued_events_limit();
  ASSERT_GT(limit, 0);
  if (limit > 500000) GTEST_SKIP() << "the kernel queues " << limit << " events: too many files to make";
  auto base = fresh_dir("watch-lost");
  auto many = base / "many", few = base / "few", quiet = base / "quiet", replaced = base / "replaced",
       gone = base / "gone";
  for (const auto& d : {many, few, quiet, replaced, gone}) stdfs::create_directory(d);
  watch({many.string(), few.string(), quiet.string(), replaced.string(), gone.string()});

  watch_test_hooks::hold_reads = true;
  auto mark = h.shell.events.size();
  const int n = std::max(20000, limit + 4000);
  for (int i = 0; i < n; ++i) put(many / ("f" + std::to_string(i)), "");
  for (int i = 0; i < 5; ++i) put(few / ("f" + std::to_string(i)), "");
  stdfs::rename(replaced, base / "replaced-old");
  stdfs::create_directory(replaced);
  stdfs::remove(gone);
  watch_test_hooks::hold_reads = false;

  std::set<std::string> whole;
  std::size_t next = mark;
  pump_until([&] {
    for (; next < h.shell.events.size(); ++next) {
      if (h.shell.events[next].first == "fs-changed") whole.merge(watch_batch(h.shell.events[next].second).folders);
    }
    return whole.size() >= 4;
  }, 30s);
  EXPECT_EQ(whole, (std::set<std::string>{many.string(), few.string(), quiet.string(), replaced.string()}));

  // Changes are named again, in the folder now at the replaced one's name
  // and not in the one moved away.
  mark = h.shell.events.size();
  put(base / "replaced-old" / "stale", "x");
  put(few / "after", "x");
  put(replaced / "fresh", "x");
  EXPECT_TRUE(reported(h, mark, (few / "after").string()));
  ASSERT_TRUE(reported(h, mark, (replaced / "fresh").string()));
  // Read in order: a change of the moved folder reported under the old
  // name would have come before.
  for (std::size_t i = mark; i < h.shell.events.size(); ++i) {
    if (h.shell.events[i].first != "fs-changed") continue;
    auto b = watch_batch(h.shell.events[i].second);
    EXPECT_FALSE(b.paths.count((replaced / "stale").string()) || b.folders.count(replaced.string()))
        << h.shell.events[i].second;
  }
  // The folder removed meanwhile is watched again once made again.
  EXPECT_TRUE(followed_when_made(h, gone, "", [&] { stdfs::create_directory(gone); }));
}

}  // namespace
}  // namespace tarnel::test
