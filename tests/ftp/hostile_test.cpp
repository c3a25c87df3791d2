// What real servers never send, from the scripted server: each case ends in
// the client's texts, within the limits, and data goes nowhere but to the
// server's own address.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "ftp/listing.hpp"
#include "ftp_peers.hpp"
#include "lib/command.hpp"

namespace tarnel::test {
namespace {

std::vector<std::string> listed(ScriptedFtpd& server, const std::string& folder) {
  auto session = session_for(server.settings());
  std::vector<std::string> out;
  for (const auto& e : ftp::ftp_list(*session, folder)) out.push_back(e.path + (e.is_dir ? "/" : ""));
  return out;
}

std::string open_error(const ScriptedFtpd& server) {
  try {
    ftp::ftp_open(server.settings());
  } catch (const ftp::FtpError& e) {
    return ftp::ftp_error_text(e);
  }
  return "(opened)";
}

TEST(FtpHostile, BrokenGreetingsEndInTheClientsTexts) {
  const std::string megabyte(1 << 20, 'x');
  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"not a reply", {"--greeting", ScriptedFtpd::bytes_file("hello\r\n")}, "Response contains an invalid syntax"},
      {"code only in part", {"--greeting", ScriptedFtpd::bytes_file("22\r\n")}, "Response contains an invalid syntax"},
      {"bad separator", {"--greeting", ScriptedFtpd::bytes_file("220:ok\r\n")}, "Response contains an invalid syntax"},
      {"1 MiB line", {"--greeting", ScriptedFtpd::bytes_file("220 " + megabyte + "\r\n")},
       "Response contains an invalid syntax"},
      {"endless multi-line reply", {"--endless"}, "Response contains an invalid syntax"},
      {"greeting 421", {"--greeting", ScriptedFtpd::bytes_file("421 Too many users\r\n")},
       "Invalid response: [421] Too many users"},
      {"reply text not UTF-8", {"--greeting", ScriptedFtpd::bytes_file("530 caf\xe9\r\n")}, "Invalid response: [530] "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedFtpd server(c.args);
    EXPECT_EQ(open_error(server), c.text);
  }
}

TEST(FtpHostile, RepliesSplitAcrossPacketsAreJoined) {
  auto greeting = ScriptedFtpd::bytes_file("220-Welcome\r\n220-second line\r\nthird line\r\n220 ready\r\n");
  auto mlsd = ScriptedFtpd::bytes_file("type=file;size=3; a.txt\r\ntype=dir; d\r\n");
  ScriptedFtpd server({"--chunk", "1", "--greeting", greeting, "--mlsd", mlsd});
  EXPECT_EQ(listed(server, "/"), (std::vector<std::string>{"/d/", "/a.txt"}));
}

TEST(FtpHostile, PassiveReplyNamingAnotherHostStillConnectsToTheServer) {
  auto mlsd = ScriptedFtpd::bytes_file("type=file; only.txt\r\n");
  ScriptedFtpd server({"--pasv-host", "10,1,2,3", "--mlsd", mlsd});
  EXPECT_EQ(listed(server, "/"), std::vector<std::string>{"/only.txt"});
  EXPECT_EQ(server.next_event(), "data-from 127.0.0.1");
}

TEST(FtpHostile, HostileListingLinesAreDropped) {
  std::string body =
      "type=cdir; /data\r\n"
      "type=cdir; data\r\n"
      "type=pdir; /\r\n"
      "type=dir; sub\r\n"
      "type=file; ../escape\r\n"
      "type=file; a/b\r\n"
      "type=file; ..\r\n"
      "type=file; " + std::string(1 << 20, 'y') + "\r\n"
      "type=file; caf\xe9.txt\r\n"
      "type=file; ok.txt";  // the last line needs no line feed
  ScriptedFtpd server({"--mlsd", ScriptedFtpd::bytes_file(body)});
  EXPECT_EQ(listed(server, "/data"),
            (std::vector<std::string>{"/data/sub/", "/data/caf\xef\xbf\xbd.txt", "/data/ok.txt"}));
}

TEST(FtpHostile, NamesDifferingOnlyInCaseKeepTheServersOrder) {
  const struct {
    std::string body;
    std::vector<std::string> expected;
  } cases[] = {
      {"type=file; b.txt\r\ntype=file; B.txt\r\ntype=dir; Zed\r\ntype=file; a.txt\r\n",
       {"/Zed/", "/a.txt", "/b.txt", "/B.txt"}},
      {"type=file; B.txt\r\ntype=file; a.txt\r\ntype=file; b.txt\r\ntype=dir; Zed\r\n",
       {"/Zed/", "/a.txt", "/B.txt", "/b.txt"}},
  };
  for (const auto& c : cases) {
    ScriptedFtpd server({"--mlsd", ScriptedFtpd::bytes_file(c.body)});
    EXPECT_EQ(listed(server, "/"), c.expected);
  }
}

// A listing without end, and a path that would smuggle a command: each
// fails with its text, and the connection stays in step with the server.
TEST(FtpHostile, RefusedListingsLeaveTheConnectionUsable) {
  const struct {
    std::vector<std::string> args;
    std::string folder;
    std::string text;
  } cases[] = {
      {{"--flood"}, "/", "Connection error: liste du dossier trop longue (plus de 32 Mio)"},
      {{"--mlsd", ScriptedFtpd::bytes_file("type=file; x\r\n")}, "/a\r\nDELE x",
       "Connection error: retour à la ligne dans une commande refusé"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ScriptedFtpd server(c.args);
    auto session = session_for(server.settings());
    std::string text = "(listed)";
    try {
      ftp::ftp_list(*session, c.folder);
    } catch (const CommandError& e) {
      text = e.what();
    }
    EXPECT_EQ(text, c.text);
    std::lock_guard lock(session->mutex);
    EXPECT_TRUE(session->connection->noop());
  }
}

// A server that takes the data connection of a listing it then refuses
// (pyftpdlib reads "LIST -a PATH" as a path) and answers that connection's
// closing as well: the extra "226", before or after the next reply, is
// dropped, and every later command gets its own reply. The one-file listing
// goes on with plain LIST, as a save's does before it replaces a file.
TEST(FtpHostile, ARefusedTransfersLateEndAnswersNoLaterCommand) {
  const auto list = ScriptedFtpd::bytes_file("-rw-r--r-- 1 bob bob 3 Jan 1 2026 f.txt\r\n");
  for (const char* when : {"early", "late"}) {
    SCOPED_TRACE(when);
    ScriptedFtpd server({"--stray-end", when, "--list", list});
    auto conn = ftp::ftp_open(server.settings());
    auto& c = *conn;
    auto e = ftp::ftp_list_one(c, "/f.txt");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->name, "f.txt");
    EXPECT_EQ(e->size, 3u);
    EXPECT_EQ(c.command("NOOP").code, 200);
    EXPECT_EQ(c.command("PWD").code, 257);
    EXPECT_TRUE(ftp::ftp_list_one(c, "/f.txt").has_value());
    EXPECT_EQ(c.command("NOOP").code, 200);
  }
}

// The error of a listing of "/f.txt" on `conn`, or "(listed)".
std::string pipelined_listing_error(ftp::Connection& conn) {
  try {
    ftp::ftp_list_one(conn, "/f.txt");
  } catch (const ftp::ClientError& e) {
    return e.what();
  }
  return "(listed)";
}

// A listing goes with its PASV: a refused PASV leaves the listing's own reply
// to come, which no later command may take for its own. The listing fails
// with the refusal and the connection is given up.
TEST(FtpHostile, ARefusedPasvGivesUpTheConnectionItsListingWentOn) {
  ScriptedFtpd server({"--pasv-refused", "--list", ScriptedFtpd::bytes_file("x\r\n")});
  auto conn = ftp::ftp_open(server.settings());
  const auto error = pipelined_listing_error(*conn);
  EXPECT_EQ(error, "Invalid response: [425] No passive mode here.");
  EXPECT_TRUE(conn->broken());
}

// A passive port the server gave up before the command that went with the
// PASV could use it: the connection to it is refused, and the server's
// refusal of the command, read on the control connection, is the answer;
// the connection stays in step for the next command.
TEST(FtpHostile, ACommandRefusedWithItsPassivePortGoneLeavesTheConnectionInStep) {
  ScriptedFtpd server({"--pasv-closed"});
  auto conn = ftp::ftp_open(server.settings());
  const auto error = pipelined_listing_error(*conn);
  EXPECT_EQ(error, "Invalid response: [500] not here");
  EXPECT_FALSE(conn->broken());
  EXPECT_EQ(conn->command("NOOP").code, 200);
}

// The read time-out, shortened: a server that never answers ends the wait
// with the client's text.
TEST(FtpHostile, SilentServerTimesOut) {
  ScriptedFtpd server({"--silent"});
  ftp::set_io_timeout(std::chrono::milliseconds(1500));
  auto error = open_error(server);
  ftp::set_io_timeout(ftp::kIoTimeout);
  EXPECT_EQ(error, "Connection error: Connection timed out");
}

// A listing whose data never comes: the wait ends once, at the time-out; the
// reply the server owes is not waited for again.
TEST(FtpHostile, ListingThatStallsCostsOneTimeOut) {
  ScriptedFtpd server({"--list-delay", "60", "--list", ScriptedFtpd::bytes_file("x\r\n")});
  const auto limit = std::chrono::seconds(3);
  ftp::set_io_timeout(limit);
  std::string error = "(listed)";
  const auto start = std::chrono::steady_clock::now();
  {
    auto conn = ftp::ftp_open(server.settings());
    try {
      ftp::ftp_list_one(*conn, "/f.txt");
    } catch (const ftp::ClientError& e) {
      error = e.what();
    }
    EXPECT_TRUE(conn->broken());
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ftp::set_io_timeout(ftp::kIoTimeout);
  EXPECT_EQ(error, "Connection error: Connection timed out");
  EXPECT_LT(took, limit * 9 / 5) << std::chrono::duration<double>(took).count() << " s";
}

// A save to a server that stops reading the data and never answers: each
// attempt (the first, and the one on a new connection) costs the time-out
// once; the reply and the probe after a stalled write are not waited for.
TEST(FtpHostile, SaveToAServerThatStallsCostsOneTimeOutPerAttempt) {
  ScriptedFtpd server({"--stor", "stall"});
  const auto limit = std::chrono::seconds(3);
  ftp::set_io_timeout(limit);
  auto session = session_for(server.settings());
  const auto start = std::chrono::steady_clock::now();
  std::string error = "(saved)";
  try {
    // More than both ends' socket buffers hold.
    ftp::ftp_write(*session, "/big.txt", std::string(8u << 20, 'x'), std::nullopt);
  } catch (const CommandError& e) {
    error = e.what();
  }
  const auto took = std::chrono::steady_clock::now() - start;
  ftp::set_io_timeout(ftp::kIoTimeout);
  EXPECT_EQ(error, "Connection error: Connection timed out");
  // Each attempt fills a temporary file of its own.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto event = server.next_event();
    EXPECT_TRUE(event.starts_with("stor /.tarnel-") && event.ends_with(".part stalled")) << event;
  }
  // Two time-outs and the client's own steps; the replies it no longer
  // waits for would double that.
  EXPECT_LT(took, limit * 3) << std::chrono::duration<double>(took).count() << " s";
}

}  // namespace
}  // namespace tarnel::test
