// The SSH connection layer and the SFTP client against OpenSSH's sshd.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "peers.hpp"
#include "sftp/connect.hpp"
#include "sftp/sftp_client.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::sftp;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

Target key_target(const Sshd& d) {
  Target t;
  t.host = "127.0.0.1";
  t.port = d.port();
  t.user = d.user();
  t.keys = {KeySet::get().user_ed25519.string()};
  t.client_id = "c1";
  return t;
}

TEST(Transport, KeyLoginOpensSftpAndFindsTheRoot) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  ASSERT_TRUE(o.sftp);
  EXPECT_FALSE(o.root.empty());
  EXPECT_FALSE(o.password_used);
  EXPECT_FALSE(o.ssh->is_closed());
  EXPECT_EQ(o.sftp->realpath(d.root().string()), d.root().string());
  EXPECT_GT(o.sftp->read_size(), 32768u);
}

// A server that allows one cipher only is still reached with each of the
// ciphers the client offers: the one it prefers where the processor has AES
// instructions, the library's own first choice, and a counter-mode one that
// older servers keep.
TEST(Transport, EachOfferedCipherIsTakenAlone) {
  Profile prof;
  for (const char* cipher : {"aes256-gcm@openssh.com", "chacha20-poly1305@openssh.com", "aes128-ctr"}) {
    SCOPED_TRACE(cipher);
    Sshd::Options opts;
    opts.extra = {std::string("Ciphers ") + cipher};
    Sshd d(opts);
    write_file(d.root() / "c.txt", "through the cipher");
    auto o = open_target(key_target(d), Credentials{});
    auto h = o.sftp->open((d.root() / "c.txt").string(), FXF_READ);
    EXPECT_EQ(o.sftp->read(h, 0, 100).value_or(""), "through the cipher");
    o.sftp->close(h);
  }
}

TEST(Transport, PipelinedWriteAndReadRoundTrip) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  std::string data(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto path = (d.root() / "big.bin").string();
  auto h = o.sftp->open(path, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
  FileWriter w(*o.sftp, h);
  w.write(data.data(), data.size());
  w.finish();
  o.sftp->close(h);
  EXPECT_EQ(read_file(path), data);
  auto h2 = o.sftp->open(path, FXF_READ);
  std::string back;
  o.sftp->read_stream(h2, 0, UINT64_MAX, [&](const char* p, std::size_t n) {
    back.append(p, n);
    return true;
  });
  o.sftp->close(h2);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

// The in-flight budget against a model link: a path round trip, a rate the
// far end takes bytes at, and maybe one pause of the far end halfway. The
// link must be kept busy (the budget covers its round trip) without piling
// up more than the queue on the way, and a pause must not shrink the budget.
// The budget covers the link within a few round trips of the start, however
// long the path (model time).
TEST(Transport, InflightBudgetFillsTheLinkWithoutPilingUp) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    microseconds path_rtt;
    double rate;  // bytes per second
    milliseconds pause;
  };
  const Case cases[] = {
      {"loopback", microseconds(200), 500e6, milliseconds(0)},
      {"lan", microseconds(1000), 100e6, milliseconds(0)},
      {"delay 50 ms", milliseconds(50), 40e6, milliseconds(0)},
      {"delay 50 ms, far end pauses", milliseconds(50), 40e6, milliseconds(300)},
      {"long fat link", milliseconds(200), 200e6, milliseconds(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t piece = FileWriter::kPiece;
    const std::uint64_t total = 400ull << 20;
    InflightBudget b(c.path_rtt);
    std::deque<std::pair<std::size_t, Clock::time_point>> inflight;
    std::size_t in_bytes = 0;
    auto now = Clock::time_point{} + hours(1);
    auto last_done = now;
    std::uint64_t sent = 0, answered = 0;
    Clock::time_point half_at{};
    std::size_t least_late = SIZE_MAX, most = 0;
    bool paused = false;
    const auto start = now;
    const double bdp = c.rate * duration<double>(c.path_rtt).count();
    const double covered = std::min(bdp, double(InflightBudget::kMax));
    std::optional<Clock::time_point> covered_at;
    while (answered < total) {
      while (sent < total && in_bytes + piece <= b.bytes()) {
        b.on_send(now);
        if (!paused && sent >= total / 2) {
          paused = true;
          last_done += c.pause;
        }
        auto take = duration_cast<Clock::duration>(duration<double>(double(piece) / c.rate));
        last_done = std::max(now + c.path_rtt, last_done + take);
        inflight.emplace_back(piece, last_done);
        in_bytes += piece;
        sent += piece;
      }
      auto [len, done] = inflight.front();
      inflight.pop_front();
      in_bytes -= len;
      now = std::max(now, done);
      b.on_reply(len, done);
      if (!covered_at && double(b.bytes()) >= covered) covered_at = now;
      answered += len;
      if (answered == total / 2) half_at = now;
      if (answered > total / 4) {
        least_late = std::min(least_late, b.bytes());
        most = std::max(most, b.bytes());
      }
    }
    ASSERT_TRUE(covered_at.has_value());
    EXPECT_LE(*covered_at - start, 6 * c.path_rtt);
    const double late_rate = double(total / 2) / duration<double>(now - half_at - c.pause).count();
    if (bdp + InflightBudget::kQueue <= InflightBudget::kMax) {
      EXPECT_GT(late_rate, 0.9 * c.rate);
      EXPECT_GE(double(least_late), bdp);
      EXPECT_LE(double(most), bdp + 2.0 * InflightBudget::kQueue);
    } else {
      EXPECT_EQ(most, InflightBudget::kMax);
      EXPECT_EQ(least_late, InflightBudget::kMax);
    }
  }
}

namespace {

class ExitSink : public ChannelSink {
 public:
  void on_data(const char*, std::size_t, bool) override {}
  void on_exit_status(int s) override { status = s; }
  void on_closed(const std::string&) override { closed = true; }
  std::atomic<int> status{-1};
  std::atomic<bool> closed{false};
};

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

// A channel counts the writes that found the peer's window full (what opens
// a second channel for a long upload): bytes queued within the server's
// window (2 MiB for OpenSSH) never wait, more than that queued at once do,
// and every byte still arrives.
TEST(Transport, ChannelCountsWritesThatWaitForThePeersWindow) {
  struct Case {
    const char* name;
    std::size_t bytes;
    bool waits;
  };
  const Case cases[] = {
      {"within the window", 1u << 20, false},
      {"past the window", 6u << 20, true},
  };
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<ExitSink>();
    auto ch = o.ssh->open_channel(sink, after(std::chrono::seconds(10)));
    // The command fails unless every byte came.
    ch->request_exec("test \"$(wc -c)\" -eq " + std::to_string(c.bytes), after(std::chrono::seconds(10)));
    for (std::size_t sent = 0; sent < c.bytes; sent += 65536) ch->write(std::string(65536, 'w'));
    ch->send_eof();
    EXPECT_TRUE(wait_for([&] { return sink->status.load() >= 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(sink->status.load(), 0);
    EXPECT_EQ(ch->window_waits() > 0, c.waits) << ch->window_waits();
    ch->close();
  }
}

TEST(Transport, StatusRepliesKeepTheServerMessage) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  try {
    o.sftp->stat((d.root() / "missing").string());
    FAIL();
  } catch (const SftpError& e) {
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(std::string(e.what()).rfind("No such file: ", 0), 0u) << e.what();
  }
}

TEST(Transport, ManyThreadsShareOneSession) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  write_file(d.root() / "f.txt", "hello");
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (o.sftp->stat((d.root() / "f.txt").string()).size == 5u) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 400);
}

TEST(Transport, KilledServerMarksTheConnectionClosed) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  d.signal_sessions(SIGKILL);
  EXPECT_TRUE(pump_until([&] { return o.ssh->is_closed(); }, std::chrono::seconds(5)));
  EXPECT_THROW(o.sftp->stat("/"), SftpError);
}

}  // namespace
