// The runner: probe after a failure, one reconnection with its events, one
// more run.
#include <gtest/gtest.h>

#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

// The path is missing on a live server: the log holds the failing OPENDIR and then one REALPATH of
// ".", the probe that finds the link alive. So the error goes back unchanged and no remote-status
// event is sent.
TEST(Runner, FailureOnALiveServerIsAnsweredAfterOneProbe) {
  AsyncSshd srv({});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  // Empties the server's request log so that only this listing's requests are compared below.
  srv.control("clearlog");
  auto err = h.err("sftp_list", conn_path(conn, "/missing"));
  EXPECT_EQ(err.rfind("No such file: ", 0), 0u) << err;
  EXPECT_EQ(srv.control("log"), "OPENDIR /missing|REALPATH .");
  EXPECT_TRUE(statuses(h).empty());
}

TEST(Runner, ClosedConnectionReconnectsBeforeRunning) {
  Sshd d;
  Profile prof;
  Proxy proxy(d.port());
  Harness h;
  auto conn = connect_key(h, "a", proxy.port(), d.user(), "Prod");
  write_file(d.root() / "f.txt", "abc");
  proxy.control("cut");
  // The condition never holds, so this only runs the main loop for the whole 200 ms and lets the
  // cut reach the client before the read.
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  auto r = h.ok("sftp_read", conn_path(conn, (d.root() / "f.txt").string()));
  EXPECT_EQ(r["content"], "abc");
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
  // The first event is the reconnecting one; its payload carries the label "Prod" given to
  // connect_key.
  auto ev = h.shell.events.front();
  EXPECT_EQ(ev.second, R"({"backend":"sftp:1","label":"Prod","state":"reconnecting"})");
}

TEST(Runner, SilentLinkFoundDeadByTheProbeIsReplacedOnceForManyOperations) {
  Sshd d;
  Profile prof;
  Proxy proxy(d.port());
  // Short enough to be quick, long enough that the new link answers in time on a busy machine.
  ShortLimits fast(3000, 3000, 3000, 1500, 1000);
  Harness h;
  auto conn = connect_key(h, "a", proxy.port(), d.user());
  write_file(d.root() / "f.txt", "abc");
  proxy.control("freeze");  // the live connection goes silent; new ones pass
  std::vector<std::shared_ptr<Outcome>> outs;
  // Ten reads start together on the frozen link; only one reconnecting/reconnected pair is
  // expected, so all ten are served by the same new link.
  for (int i = 0; i < 10; ++i) outs.push_back(start(h, "sftp_read", conn_path(conn, (d.root() / "f.txt").string())));
  ASSERT_TRUE(pump_until([&] {
    return std::all_of(outs.begin(), outs.end(), [](auto& o) { return o->done; });
  }, std::chrono::seconds(20)));
  for (auto& o : outs) {
    EXPECT_TRUE(o->ok) << o->error;
    EXPECT_NE(o->json.find("\"abc\""), std::string::npos);
  }
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

TEST(Runner, DeadServerGivesLostAndTheTextThenTriesAgainNextTime) {
  Profile prof;
  auto d = std::make_unique<Sshd>();
  Proxy proxy(d->port());
  Harness h;
  auto conn = connect_key(h, "a", proxy.port(), d->user(), "Prod");
  auto closed = free_port();
  // The proxy still accepts connections but forwards them to a port where nothing listens. That is
  // why the expected text names the proxy's port.
  proxy.control("target " + std::to_string(closed));
  proxy.control("cut");
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  // The proxy takes the connection and drops it at once.
  auto text = "Connexion à Prod perdue, reconnexion impossible : Connexion à 127.0.0.1:" +
              std::to_string(proxy.port()) + " impossible : ";
  EXPECT_EQ(h.err("sftp_list", conn_path(conn, "/")).rfind(text, 0), 0u);
  EXPECT_EQ(h.err("sftp_list", conn_path(conn, "/")).rfind(text, 0), 0u);
  // Each command makes its own single attempt, so two commands give two reconnecting/lost pairs.
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "lost", "reconnecting", "lost"}));
  // The server is back: the next command reconnects.
  proxy.control("target " + std::to_string(d->port()));
  h.ok("sftp_list", conn_path(conn, "/"));
  EXPECT_EQ(statuses(h).back(), "reconnected");
}

TEST(Runner, DeletedClientMakesTheReconnectionFail) {
  Sshd d;
  Profile prof;
  Proxy proxy(d.port());
  Harness h;
  auto conn = connect_key(h, "gone", proxy.port(), d.user(), "Ancien");
  // With the client list emptied, the reconnection cannot find the client "gone".
  save_clients({});
  proxy.control("cut");
  pump_until([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(h.err("sftp_list", conn_path(conn, "/")),
            "Connexion à Ancien perdue, reconnexion impossible : Client introuvable");
}

TEST(Runner, ServerThatStopsAnsweringIsLost) {
  AsyncSshd srv({});
  Profile prof;
  ShortLimits fast(2000, 2000, 500, 500, 300);
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u", "Muet");
  // The frozen server lets the new link connect but never answers the SFTP open. The 500 ms open
  // limit then fails the reconnection with the timeout text below.
  srv.control("freeze");
  auto err = h.err("sftp_list", conn_path(conn, "/"));
  EXPECT_EQ(err, "Connexion à Muet perdue, reconnexion impossible : 127.0.0.1 ne répond plus pendant "
                 "l'ouverture de la session SFTP (le SFTP est peut-être désactivé sur ce serveur) (délai dépassé).");
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "lost"}));
}

}  // namespace
