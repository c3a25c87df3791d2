// Sessions and the wrapper every FTP operation runs through: the NOOP
// probe, the single reconnection, the run-once form, and the id map.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"
#include "lib/command.hpp"

namespace tarnel::test {
namespace {

using ftp::Connection;
using ftp::TlsMode;

// Counts the commands that begin with `start`: `rfind(start, 0) == 0` matches only at position 0,
// so "USER x" counts for "USER" but "XUSER" does not.
int count(const std::vector<std::string>& commands, const std::string& start) {
  return static_cast<int>(std::count_if(commands.begin(), commands.end(),
                                         [&](const std::string& c) { return c.rfind(start, 0) == 0; }));
}

// Runs `f` and answers the text of the CommandError it throws. Other exceptions pass through, and
// a normal return gives "(no error)", so an unexpected success shows up as a plain mismatch in
// EXPECT_EQ.
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "(no error)";
}

// An operation that closes the connection under itself, then fails.
auto dropping_op(int& runs) {
  // `runs` is captured by reference, so the counter must outlive the returned operation. QUIT
  // comes before the throw, so each run leaves a dead connection behind. The message numbers the
  // run, which lets a test tell which run's error came out.
  return [&runs](Connection& c) {
    ++runs;
    c.quit();
    throw ftp::connection_error("run " + std::to_string(runs));
  };
}

// The failing CWD leaves the connection alive. The 550 text therefore comes back unchanged after
// one run and one login, and the last command is the NOOP probe sent after the failure.
TEST(FtpSessions, OwnFailureOnALiveConnectionIsReturnedWithoutReconnecting) {
  Pyftpd server;
  auto owner = session_for(server.settings(TlsMode::Aucun));
  auto& session = *owner;
  std::lock_guard lock(session.mutex);
  int runs = 0;
  auto text = error_of([&] {
    ftp::with_ftp_connection(session, [&](Connection& c) {
      ++runs;
      return c.expect("CWD /missing", {250});
    });
  });
  EXPECT_EQ(text.rfind("Invalid response: [550] ", 0), 0u) << text;
  EXPECT_EQ(runs, 1);
  auto commands = server.commands();
  EXPECT_EQ(count(commands, "USER"), 1);
  EXPECT_EQ(commands.back(), "NOOP");
}

TEST(FtpSessions, AfterTheServerDroppedAnIdleConnectionOneReconnectionSucceeds) {
  Pyftpd::Options o;
  o.idle_timeout = 1;
  Pyftpd server(o);
  auto owner = session_for(server.settings(TlsMode::Aucun));
  auto& session = *owner;
  std::lock_guard lock(session.mutex);
  auto pwd = [](Connection& c) { return c.expect("PWD", {257}).text; };
  EXPECT_EQ(ftp::with_ftp_connection(session, pwd), "\"/\" is the current directory.");
  // The second call comes only after the server reports that it closed the idle connection, so it
  // meets a dead connection. The second USER shows that one reconnection carried it through.
  ASSERT_EQ(server.next_event(), "idle-closed");
  EXPECT_EQ(ftp::with_ftp_connection(session, pwd), "\"/\" is the current directory.");
  EXPECT_EQ(count(server.commands(), "USER"), 2);
}

// An operation that keeps failing with a dead connection: the wrapper runs
// it twice with one reconnection between, never a third time; the run-once
// form runs it once, with neither probe nor reconnection.
TEST(FtpSessions, RunsAreBoundedByTheWrapper) {
  // With the retry, the operation runs twice: the first login plus one reconnection gives two USER
  // commands, and "run 2" is the error that comes out. With the run-once form, it runs once with
  // one login. In both cases no NOOP is sent, because the connection already closed itself with
  // QUIT.
  const struct {
    bool once;
    std::string text;
    int runs, users, noops;
  } cases[] = {
      {false, "Connection error: run 2", 2, 2, 0},
      {true, "Connection error: run 1", 1, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.once ? "once" : "with a retry");
    Pyftpd server;
    auto owner = session_for(server.settings(TlsMode::Aucun));
    auto& session = *owner;
    std::lock_guard lock(session.mutex);
    int runs = 0;
    EXPECT_EQ(error_of([&] {
                if (c.once) {
                  ftp::with_ftp_connection_once(session, dropping_op(runs));
                } else {
                  ftp::with_ftp_connection(session, dropping_op(runs));
                }
              }),
              c.text);
    EXPECT_EQ(runs, c.runs);
    auto commands = server.commands();
    EXPECT_EQ(count(commands, "USER"), c.users);
    // The probe finds a connection that sent QUIT closed without asking.
    EXPECT_EQ(count(commands, "NOOP"), c.noops);
  }
}

TEST(FtpSessions, AFailedReconnectionReturnsItsOwnText) {
  Pyftpd server;
  auto owner = session_for(server.settings(TlsMode::Aucun));
  auto& session = *owner;
  std::lock_guard lock(session.mutex);
  ftp::with_ftp_connection(session, [](Connection& c) { return c.noop(); });
  // The first call logs in with the old password. After that, the dropped connection forces a
  // reconnection whose login is refused, so its own text replaces "run 1" and the operation is not
  // run again.
  session.settings.password = "changed";
  int runs = 0;
  EXPECT_EQ(error_of([&] { ftp::with_ftp_connection(session, dropping_op(runs)); }),
            "Connection error: identifiants refusés");
  EXPECT_EQ(runs, 1);
  // The dead connection stays until a reconnection replaces it.
  ASSERT_NE(session.connection, nullptr);
  EXPECT_TRUE(session.connection->broken());
}

TEST(FtpSessions, ConnectionFailuresCarryTheirTexts) {
  // The server uses a self-signed certificate, which the verifying mode refuses. The ".invalid"
  // host name never resolves.
  Pyftpd::Options tls;
  tls.tls = "self";
  Pyftpd server(tls);
  const struct {
    std::string host;
    TlsMode mode;
    std::string text;
  } cases[] = {
      {"host.invalid", TlsMode::Aucun, "Connection error: hôte introuvable"},
      {"127.0.0.1", TlsMode::Verifie,
       "Connection error: certificat refusé : certificate verify failed: self-signed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto settings = server.settings(c.mode);
    settings.host = c.host;
    auto owner = session_for(settings);
    auto& session = *owner;
    std::lock_guard lock(session.mutex);
    EXPECT_EQ(error_of([&] { ftp::with_ftp_connection(session, [](Connection& c) { return c.noop(); }); }),
              c.text);
  }
}

TEST(FtpSessions, IdsLookupAndRemoval) {
  Ftps ftps;
  Pyftpd server;
  // An id that was never added fails with the same text as one that has been removed.
  EXPECT_EQ(error_of([&] { ftp::ftp_session(ftps, 1); }), "Connexion fermée");
  auto a = std::make_shared<FtpSession>();
  a->settings = server.settings(TlsMode::Aucun);
  auto b = std::make_shared<FtpSession>();
  // Ids start at 1 and grow by one for each session added.
  EXPECT_EQ(ftp::add_ftp_session(ftps, a), 1u);
  EXPECT_EQ(ftp::add_ftp_session(ftps, b), 2u);
  EXPECT_EQ(ftp::ftp_session(ftps, 1), a);
  auto held = ftp::ftp_session(ftps, 1);
  {
    std::lock_guard lock(held->mutex);
    ftp::with_ftp_connection(*held, [](Connection& c) { return c.noop(); });
  }
  // A disconnection takes the id away; a job that still holds the session
  // reconnects on its next operation.
  auto removed = ftp::remove_ftp_session(ftps, 1);
  ASSERT_EQ(removed, a);
  // `held` is the same session as `removed`, so after this its connection is null. Its next
  // operation must reconnect, which gives the second USER.
  removed->connection->quit();
  removed->connection.reset();
  EXPECT_EQ(error_of([&] { ftp::ftp_session(ftps, 1); }), "Connexion fermée");
  EXPECT_EQ(ftp::remove_ftp_session(ftps, 1), nullptr);
  {
    std::lock_guard lock(held->mutex);
    EXPECT_TRUE(ftp::with_ftp_connection(*held, [](Connection& c) { return c.noop(); }));
  }
  EXPECT_EQ(count(server.commands(), "USER"), 2);
  auto c = std::make_shared<FtpSession>();
  // Id 1 has been freed, yet the next session still gets 3.
  EXPECT_EQ(ftp::add_ftp_session(ftps, c), 3u);  // ids are never reused
}

}  // namespace
}  // namespace tarnel::test
