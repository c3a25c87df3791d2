// The transfer steps over SFTP: walks, copies in both directions with their
// progress and cancellation, and local destinations that stay in their folder.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <thread>

#include "lib/app.hpp"
#include "sftp/client_connect.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

class Steps : public ::testing::Test {
 protected:
  void SetUp() override { conn = connect_key(h, "k", d.port(), d.user()); }
  std::string at(const std::string& rel) const { return (d.root() / rel).string(); }
  Sftps& s() { return h.app.state<Sftps>(); }
  Sshd d;
  Profile prof;
  Harness h;
  std::uint32_t conn = 0;
};

// Bytes where every 4 tell their own place, so that a piece written at the
// wrong offset shows.
std::string placed_bytes(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    auto v = static_cast<std::uint32_t>(i / 4);
    std::memcpy(&data[i], &v, 4);
  }
  return data;
}

std::vector<std::string> sources(const std::vector<TransferItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.source + (i.is_dir ? "/" : "") + ":" + std::to_string(i.size));
  return out;
}

TEST_F(Steps, WalkOrderSizesAndLeftOutEntries) {
  write_file(d.root() / "d" / "a" / "x", "12345");
  write_file(d.root() / "d" / "a-b", "123");
  write_file(d.root() / "d" / ".DS_Store", "junk");
  sfs::create_symlink(d.root() / "d" / "a-b", d.root() / "d" / "link");
  auto items = sftp::sftp_walk(h.app, s(), conn, at("d"), true);
  struct stat st {};
  ::stat((d.root() / "d" / "a").c_str(), &st);  // a folder keeps the size the server gives
  EXPECT_EQ(sources(items), (std::vector<std::string>{at("d") + "/:0", at("d/a") + "/:" + std::to_string(st.st_size),
                                                      at("d/a-b") + ":3", at("d/a/x") + ":5"}));
  for (const auto& i : items) EXPECT_EQ(i.destination, "");
  auto slash = sftp::sftp_walk(h.app, s(), conn, at("d") + "/", true);
  EXPECT_EQ(slash[0].source, at("d") + "/");
  EXPECT_EQ(slash[2].source, at("d/a-b"));
  sfs::create_directories(d.root() / "empty");
  EXPECT_EQ(sftp::sftp_walk(h.app, s(), conn, at("empty"), true).size(), 1u);
  auto file = sftp::sftp_walk(h.app, s(), conn, at("d/link"), false);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].size, 3u);
  EXPECT_THROW(sftp::sftp_walk(h.app, s(), conn, at("nope"), true), CommandError);
}

TEST_F(Steps, EnsureDirAndRemoveFile) {
  write_file(d.root() / "isfile", "x");
  sftp::sftp_ensure_dir(h.app, s(), conn, at("isfile"));
  EXPECT_TRUE(sfs::is_regular_file(d.root() / "isfile"));
  sftp::sftp_ensure_dir(h.app, s(), conn, at("newdir"));
  EXPECT_TRUE(sfs::is_directory(d.root() / "newdir"));
  EXPECT_THROW(sftp::sftp_ensure_dir(h.app, s(), conn, at("no/parent")), CommandError);
  sftp::sftp_remove_file(h.app, s(), conn, at("isfile"));
  EXPECT_FALSE(sfs::exists(d.root() / "isfile"));
  try {
    sftp::sftp_remove_file(h.app, s(), conn, at("isfile"));
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("No such file: ", 0), 0u);
  }
}

TEST_F(Steps, CopiesBothWaysCountInWholeChunks) {
  auto local = fresh_dir("copies");
  std::string data(3 * 1048576 + 17, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + (i >> 9));
  write_file(local / "up.bin", data);
  TransferControl up;
  sftp::sftp_upload(h.app, s(), conn, local / "up.bin", at("up.bin"), up);
  EXPECT_EQ(up.done.load(), data.size());
  EXPECT_TRUE(read_file(d.root() / "up.bin") == data);
  TransferControl down;
  sftp::sftp_download(h.app, s(), conn, at("up.bin"), local / "down.bin", down);
  EXPECT_EQ(down.done.load(), data.size());
  EXPECT_TRUE(read_file(local / "down.bin") == data);

  write_file(local / "chunk.bin", std::string(262144, 'c'));
  TransferControl one;
  sftp::sftp_upload(h.app, s(), conn, local / "chunk.bin", at("chunk.bin"), one);
  EXPECT_EQ(one.done.load(), 262144u);
  write_file(local / "empty", "");
  TransferControl none;
  sftp::sftp_upload(h.app, s(), conn, local / "empty", at("empty"), none);
  sftp::sftp_download(h.app, s(), conn, at("empty"), local / "empty2", none);
  EXPECT_EQ(none.done.load(), 0u);
  EXPECT_TRUE(sfs::exists(d.root() / "empty"));
  EXPECT_EQ(sfs::file_size(local / "empty2"), 0u);
  // A missing source leaves the destination untouched.
  write_file(local / "keep", "keep");
  EXPECT_THROW(sftp::sftp_download(h.app, s(), conn, at("missing"), local / "keep", none), CommandError);
  EXPECT_EQ(read_file(local / "keep"), "keep");
}

// The size a listing gave only shapes the reads: a file that grew or shrank
// since is still copied whole and counted as it is (its size asked again
// confirms what came).
TEST_F(Steps, DownloadWithAListedSizeThatNoLongerHolds) {
  struct Case {
    std::size_t real;
    std::uint64_t listed;
  };
  const Case cases[] = {{0, 0},           {0, 4096},         {5000, 5000},    {5000, 100},
                        {5000, 9000},     {5000, 0},         {600000, 1000},  {786437, 786437},
                        {786437, 262144}, {1048576, 600000}};
  auto local = fresh_dir("listed");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.real) + " listed as " + std::to_string(c.listed));
    const auto data = placed_bytes(c.real);
    write_file(d.root() / "f.bin", data);
    TransferControl ctl;
    sftp::sftp_download(h.app, s(), conn, at("f.bin"), local / "f.bin", ctl, {}, c.listed);
    EXPECT_EQ(ctl.done.load(), c.real);
    EXPECT_TRUE(read_file(local / "f.bin") == data);
  }
}

TEST_F(Steps, CancelBeforeTheStartAndMidway) {
  auto local = fresh_dir("cancel");
  write_file(d.root() / "old.txt", "old content");
  write_file(local / "src.txt", "new");
  TransferControl pre;
  pre.cancel = true;
  try {
    sftp::sftp_upload(h.app, s(), conn, local / "src.txt", at("old.txt"), pre);
    FAIL();
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), "Transfert annulé");
  }
  EXPECT_EQ(read_file(d.root() / "old.txt"), "old content");  // the copy went to a temporary file
  EXPECT_EQ(pre.done.load(), 0u);

  // One connection only: a second half read on a connection of its own
  // would write beyond what `done` counts from the start.
  ChangedLimits one_stream([](sftp::Limits& l) { l.download_split = UINT64_MAX; });
  write_file(d.root() / "big.bin", std::string(64 << 20, 'b'));
  TransferControl mid;
  std::thread canceller([&] {
    while (mid.done.load() < (2u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    mid.cancel = true;
  });
  std::string error;
  try {
    sftp::sftp_download(h.app, s(), conn, at("big.bin"), local / "big.bin", mid);
  } catch (const CommandError& e) {
    error = e.what();
  }
  canceller.join();
  EXPECT_EQ(error, "Transfert annulé");
  EXPECT_LT(mid.done.load(), 64u << 20);
  EXPECT_EQ(mid.done.load() % 262144, 0u);
  EXPECT_FALSE(sfs::exists(local / "big.bin"));  // only its temporary file was written, and removed
  std::vector<std::string> left;
  for (const auto& e : sfs::directory_iterator(local)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"src.txt"});
  EXPECT_TRUE(statuses(h).empty());  // a cancellation is not a dead link
}

TEST(StepsHostile, NamesWithSlashesNeverReachTheLocalDisk) {
  AsyncSshd srv({"--bad-names"});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  write_file(srv.root() / "d" / "ok", "fine");
  auto& s = h.app.state<Sftps>();
  auto items = sftp::sftp_walk(h.app, s, conn, "/d", true);
  EXPECT_EQ(sources(items), (std::vector<std::string>{"/d/:0", "/d/ok:4"}));
  auto target = fresh_dir("target");
  for (const auto& i : items) {
    auto dest = sftp::local_destination(target, "/d", i.source);
    ASSERT_TRUE(dest);
    if (i.is_dir) {
      sfs::create_directories(*dest);
    } else {
      TransferControl c;
      sftp::sftp_download(h.app, s, conn, i.source, *dest, c);
    }
  }
  EXPECT_EQ(read_file(target / "d" / "ok"), "fine");
  EXPECT_FALSE(sfs::exists(target / "evil"));
  EXPECT_FALSE(sfs::exists(target.parent_path() / "evil"));
  // The destination rule itself.
  EXPECT_EQ(sftp::local_destination(target, "/srv/d/", "/srv/d/a/x"), target / "d" / "a" / "x");
  EXPECT_EQ(sftp::local_destination(target, "/srv/d", "/srv/d"), target / "d");
  EXPECT_FALSE(sftp::local_destination(target, "/srv/d", "/srv/d/../../x"));
  EXPECT_FALSE(sftp::local_destination(target, "/srv/d", "/srv/other/x"));
  EXPECT_FALSE(sftp::local_destination(target, "/srv/d", "/srv/d/./x"));
}

TEST(StepsReconnect, CopyCutMidwayStartsOverAtTheFirstByte) {
  Sshd d;
  Profile prof;
  Proxy proxy(d.port());
  Harness h;
  auto conn = connect_key(h, "k", proxy.port(), d.user());
  auto local = fresh_dir("recopy");
  std::string data(48 << 20, 'r');
  write_file(d.root() / "r.bin", data);
  TransferControl c;
  std::thread cutter([&] {
    while (c.done.load() < (4u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    proxy.control("cut");
  });
  sftp::sftp_download(h.app, h.app.state<Sftps>(), conn, (d.root() / "r.bin").string(), local / "r.bin", c);
  cutter.join();
  EXPECT_EQ(sfs::file_size(local / "r.bin"), data.size());
  EXPECT_GT(c.done.load(), data.size());  // the first attempt's bytes stay counted
  pump_until([&] { return statuses(h).size() >= 2; }, std::chrono::seconds(2));
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

// A long upload on a path with a round trip of 50 ms goes over a second
// channel beside the first; every byte must land in its place, and a
// cancellation or a cut connection midway must behave as on one channel.
TEST(StepsSlowPath, LongUploadOverTwoChannels) {
  enum class Midway { Nothing, Cancel, Cut };
  struct Case {
    const char* name;
    Midway midway;
  };
  const Case cases[] = {{"whole", Midway::Nothing}, {"cancelled", Midway::Cancel}, {"cut", Midway::Cut}};
  Sshd d;
  Profile prof;
  Proxy proxy(d.port(), 25);
  Harness h;
  // The rate a loaded machine reaches must not decide whether the second
  // channel opens.
  ChangedLimits lowered([](sftp::Limits& l) { l.lane_carried = 0; });
  auto conn = connect_key(h, "k", proxy.port(), d.user());
  auto& s = h.app.state<Sftps>();
  auto local = fresh_dir("slow");
  const auto data = placed_bytes(16 << 20);
  write_file(local / "up.bin", data);
  auto channels = [&] {
    auto log = d.log();
    std::size_t n = 0;
    for (auto p = log.find("Starting session: subsystem 'sftp'"); p != std::string::npos;
         p = log.find("Starting session: subsystem 'sftp'", p + 1))
      ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = channels();
    auto remote = (d.root() / (std::string(c.name) + ".bin")).string();
    TransferControl ctl;
    std::thread midway([&] {
      if (c.midway == Midway::Nothing) return;
      while (ctl.done.load() < (8u << 20)) std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (c.midway == Midway::Cancel) ctl.cancel = true;
      else proxy.control("cut");
    });
    std::string error;
    try {
      sftp::sftp_upload(h.app, s, conn, local / "up.bin", remote, ctl);
    } catch (const CommandError& e) {
      error = e.what();
    }
    midway.join();
    // The second channel (it may still be opening when a short upload ends);
    // after a cut, the new connection's first and second.
    const std::size_t want = before + (c.midway == Midway::Cut ? 2 : 1);
    for (int k = 0; k < 200 && channels() < want; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_GE(channels(), want);
    if (c.midway == Midway::Cancel) {
      EXPECT_EQ(error, "Transfert annulé");
      EXPECT_LT(ctl.done.load(), data.size());
      EXPECT_EQ(ctl.done.load() % 262144, 0u);
      // Only the temporary file was written, and it is gone; the session goes on.
      EXPECT_FALSE(sfs::exists(remote));
      const auto whole = (d.root() / "whole.bin").string();
      EXPECT_EQ(sftp::sftp_stat(h.app, s, conn, whole), sfs::file_size(whole));
      for (const auto& e : sfs::directory_iterator(d.root())) {
        EXPECT_NE(e.path().filename().string().rfind(".tarnel-", 0), 0u) << e.path();
      }
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(read_file(remote) == data);
      if (c.midway == Midway::Cut) EXPECT_GT(ctl.done.load(), data.size());
      else EXPECT_EQ(ctl.done.load(), data.size());
    }
  }
}

// A long download reads its second half on a connection of its own. The
// first connection goes through a proxy that is frozen until the other one
// reads, so that the split happens whatever the machine's load; the other
// connection goes through a slower proxy of its own, which tells how much it
// carried.
TEST(StepsTwoConnections, LongDownloadSplitsAndRecovers) {
  enum class Other { Used, CutMidway, Cancelled, OtherKey, CannotOpen };
  struct Case {
    const char* name;
    Other other;
  };
  const Case cases[] = {{"used", Other::Used},
                        {"cut midway", Other::CutMidway},
                        {"cancelled", Other::Cancelled},
                        {"another server key", Other::OtherKey},
                        {"cannot open", Other::CannotOpen}};
  Sshd::Options ed25519_only;
  ed25519_only.host_keys = {KeySet::get().host_ed25519};
  Sshd d(ed25519_only);
  Sshd::Options ecdsa_only;
  ecdsa_only.host_keys = {KeySet::get().host_ecdsa};
  Sshd other_server(ecdsa_only);  // the same files, another server key
  Profile prof;
  Harness h;
  // The first connection stays frozen until the other one has carried
  // 4 MiB, which takes it seconds to open and read on a loaded machine: its
  // requests are given as long, so that the frozen one is not taken for
  // lost meanwhile.
  ChangedLimits lowered([](sftp::Limits& l) {
    l.download_split = 4u << 20;
    l.request = sftp::Millis(120000);
  });
  Proxy first(d.port());
  Proxy second(d.port(), 25);
  Proxy to_other(other_server.port(), 25);
  auto conn = connect_key(h, "k", first.port(), d.user());
  const auto key = KeySet::get().user_ed25519.string();
  put_client("k-second", "Serveur", second.port(), d.user(), key);
  put_client("k-other", "Serveur", to_other.port(), other_server.user(), key);
  struct Restore {
    sftp::ConnectRoutine r;
    ~Restore() { sftp::connect_routine() = r; }
  } restore{sftp::connect_routine()};
  std::string lane_client;
  std::atomic<int> lane_attempts{0};  // ended attempts to open the second connection
  sftp::connect_routine() = [&](const std::string&, const std::optional<std::string>& pw, bool save) {
    struct Count {
      std::atomic<int>& n;
      ~Count() { ++n; }
    } count{lane_attempts};
    if (lane_client.empty()) throw sftp::ConnectError("refused by the test");
    return sftp::connect_client(lane_client, pw, save);
  };
  auto& s = h.app.state<Sftps>();
  auto local = fresh_dir("split");
  const auto data = placed_bytes(32 << 20);
  const auto remote = (d.root() / "down.bin").string();
  write_file(remote, data);
  auto relayed = [](Proxy& p) { return std::stoull(p.control("relayed")); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Proxy& lane = c.other == Other::OtherKey ? to_other : second;
    lane_client = c.other == Other::CannotOpen ? "" : c.other == Other::OtherKey ? "k-other" : "k-second";
    const auto lane_before = relayed(lane);
    const int attempts_before = lane_attempts.load();
    TransferControl ctl;
    std::atomic<bool> ended{false};
    // Waits for `f`, or for the download's end; a minute at most, against a
    // hang.
    auto until = [&](const std::function<bool()>& f) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
      while (!ended.load() && !f() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    };
    std::thread midway([&] {
      until([&] { return ctl.done.load() >= (1u << 20); });
      if (c.other == Other::CannotOpen) return;
      first.control("freeze");
      if (c.other == Other::OtherKey) {
        // The other server's key is refused: the first connection goes on.
        until([&] { return lane_attempts.load() > attempts_before; });
      } else {
        until([&] { return relayed(lane) > lane_before + (4u << 20); });
        if (c.other == Other::CutMidway) {
          lane.control("freeze");
          lane.control("cut");
        }
        if (c.other == Other::Cancelled) ctl.cancel = true;
      }
      first.control("thaw");
    });
    std::string error;
    try {
      sftp::sftp_download(h.app, s, conn, remote, local / "down.bin", ctl);
    } catch (const CommandError& e) {
      error = e.what();
    }
    ended = true;
    midway.join();
    lane.control("thaw");
    if (c.other == Other::Cancelled) {
      EXPECT_EQ(error, "Transfert annulé");
      EXPECT_LT(ctl.done.load(), data.size());
      EXPECT_EQ(ctl.done.load() % 262144, 0u);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(read_file(local / "down.bin") == data);
      EXPECT_EQ(ctl.done.load(), data.size());  // nothing counted twice
    }
    // Only the same server's connection carries part of the file.
    const auto carried = relayed(lane) - lane_before;
    if (c.other == Other::OtherKey || c.other == Other::CannotOpen) EXPECT_LT(carried, 1u << 20);
    else EXPECT_GT(carried, 4u << 20);
    EXPECT_TRUE(statuses(h).empty());  // the first connection was never lost
  }
}

}  // namespace
