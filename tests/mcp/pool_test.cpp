// Tool calls share a bounded set of workers: many slow calls at once never
// run more than that many together, every one of them is answered, and the
// server's short requests answer meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

#include "sftp_session.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

// "WAITING MOST SEEN" from the asyncssh server's "held" command.
struct Held {
  int waiting = -1, most = -1, seen = -1;
};

Held held(AsyncSshd& srv) {
  Held h;
  std::istringstream(srv.control("held")) >> h.waiting >> h.most >> h.seen;
  return h;
}

TEST(ToolPool, SixteenCallsRunAtOnceTheRestWaitAndAllAnswer) {
  // The asyncssh server serves the SFTP requests side by side and holds
  // every OPEN: each `lire` that runs waits there, so the held OPENs are the
  // calls running at once.
  AsyncSshd srv({"--concurrent"});
  constexpr int kCalls = 40;
  for (int i = 0; i < kCalls; ++i) {
    write_file(srv.root() / ("f" + std::to_string(i) + ".txt"), "contenu " + std::to_string(i) + "\n");
  }
  Profile prof;
  Harness h;
  auto port = serve_asyncssh_root(h, srv, "Banc");
  ASSERT_EQ(srv.control("hold-opens"), "ok");

  std::vector<ToolAnswer> answers(kCalls);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      RpcClient c(port, "tok");
      answers[i] = c.tool("lire", Json{{"chemin", "f" + std::to_string(i) + ".txt"}});
    });
  }
  struct Join {
    std::vector<std::thread>& t;
    AsyncSshd& srv;
    ~Join() {
      srv.control("release-all");
      for (auto& x : t) x.join();
    }
  } join{callers, srv};

  ASSERT_TRUE(pump_until([&] { return held(srv).waiting == 16; }, std::chrono::seconds(60))) << srv.control("held");
  // With every worker taken and the other calls waiting for one, the short
  // requests still answer, on a connection of their own.
  RpcClient other(port, "tok");
  auto pong = other.call("ping", Json::object());
  EXPECT_EQ(pong["result"], Json::object()) << other.error;
  auto listed = other.call("tools/list", Json::object());
  EXPECT_TRUE(listed["result"]["tools"].is_array()) << other.error;
  auto hello = other.call("initialize", Json{{"protocolVersion", "2025-06-18"}});
  EXPECT_EQ(hello["result"]["protocolVersion"], "2025-06-18") << other.error;

  // The oldest held OPENs let go eight at a time (none is held near the
  // time after which the client takes its SFTP connection for dead): each
  // frees a worker, and as many waiting calls reach the server.
  for (int seen = 16; seen < kCalls; seen += 8) {
    ASSERT_EQ(srv.control("release 8"), "ok");
    int want = std::min(kCalls, seen + 8);
    ASSERT_TRUE(pump_until([&] { return held(srv).seen == want; }, std::chrono::seconds(60))) << srv.control("held");
  }
  srv.control("release-all");
  for (auto& x : callers) x.join();
  callers.clear();
  auto end = held(srv);
  EXPECT_EQ(end.most, 16);
  EXPECT_EQ(end.seen, kCalls);
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_FALSE(answers[i].is_error) << i << ": " << answers[i].text;
    EXPECT_EQ(answers[i].text, "     1\tcontenu " + std::to_string(i)) << i;
  }
  pong = other.call("ping", Json::object());
  EXPECT_EQ(pong["result"], Json::object()) << other.error;
}

}  // namespace
