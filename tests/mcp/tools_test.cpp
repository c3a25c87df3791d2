// The reading tools over a real SFTP connection to OpenSSH's sshd, called by
// assistants over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "platform/thread_priority.hpp"
#include "sftp_session.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

using Tools = OnSftpSession;

// Wraps a path as the one-key argument object that lister and lire read their path from; cases
// that need debut or nombre build the object themselves.
Json chemin(const std::string& p) { return Json{{"chemin", p}}; }

TEST_F(Tools, HandshakeAndPing) {
  RpcClient c(port, "tok");
  auto init = c.call("initialize", Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json::object()},
                                        {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}});
  ASSERT_FALSE(init.is_null()) << c.error;
  EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(init["result"]["serverInfo"]["name"], "tarnel");
  auto tools = c.call("tools/list", Json::object());
  // Eight tools with lire second is the exact shape of the tools/list answer, so adding or
  // reordering a tool changes this check.
  ASSERT_EQ(tools["result"]["tools"].size(), 8u);
  EXPECT_EQ(tools["result"]["tools"][1]["name"], "lire");
  EXPECT_EQ(c.call("ping", Json::object())["result"], Json::object());
}

TEST_F(Tools, ListerOrderAndEmptyFolders) {
  sfs::create_directories(at("src"));
  write_file(at("b.txt"), "b");
  write_file(at("A.md"), "a");
  write_file(at(".env"), "e");
  write_file(at(".DS_Store"), "x");
  sfs::create_directories(at("vide"));
  sfs::create_directories(at("mac"));
  write_file(at("mac/.DS_Store"), "x");
  // The link points to a folder inside the root, so the listing shows it as a folder, "lien/",
  // beside the real ones.
  sfs::create_directory_symlink(at("src"), at("lien"));
  sfs::create_directories(at("octets"));
  // The byte \xe9 standing alone is not valid UTF-8, which the last case of the table relies on.
  write_file(at("octets") / "caf\xe9.txt", "x");
  RpcClient c(port, "tok");
  // Folders come first, each with a trailing slash, then files. Each group is in byte order, so
  // .env sorts before A.md and A.md before b.txt. .DS_Store is left out.
  const std::string listing = "lien/\nmac/\noctets/\nsrc/\nvide/\n.env\nA.md\nb.txt";
  struct Case {
    const char* name;
    Json args;
    bool is_error;
    std::string want;
  };
  // The first seven cases show that a missing, null or non-string chemin, and arguments that are
  // not an object, all fall back to the session's root folder.
  const Case cases[] = {
      {"no chemin", Json::object(), false, listing},
      {"dot", chemin("."), false, listing},
      {"absolute root", chemin(root), false, listing},
      {"root with a slash", chemin(root + "/"), false, listing},
      {"chemin null", Json{{"chemin", nullptr}}, false, listing},
      {"chemin a number", Json{{"chemin", 3}}, false, listing},
      {"arguments an array", Json::array({"src"}), false, listing},
      {"empty folder", chemin("vide"), false, "(dossier vide)"},
      {"only .DS_Store", chemin("mac"), false, "(dossier vide)"},
      {"dot dot inside", chemin("src/../vide"), false, "(dossier vide)"},
      {"outside", chemin(".."), true,
       "Refusé : " + d.root().parent_path().string() + " est hors du dossier du client (" + root + ")."},
      {"missing", chemin("nulle-part"), true, "No such file"},
      // A name that is not UTF-8 reaches the assistant with U+FFFD in place.
      {"name not UTF-8", chemin("octets"), false, "caf\xEF\xBF\xBD.txt"},
  };
  for (const auto& cs : cases) {
    auto a = c.tool("lister", cs.args);
    EXPECT_EQ(a.is_error, cs.is_error) << cs.name << ": " << a.text;
    // The server's message for a missing file goes on after "No such file", so only its start is
    // checked.
    if (std::string(cs.name) == "missing") {
      EXPECT_EQ(a.text.rfind(cs.want, 0), 0u) << a.text;
    } else {
      EXPECT_EQ(a.text, cs.want) << cs.name;
    }
  }
}

TEST_F(Tools, LireTextsLimitsAndDecoding) {
  write_reading_files(d.root());
  const std::uint64_t limit = kEditorLimit;
  RpcClient c(port, "tok");
  struct Case {
    const char* name;
    Json args;
    bool is_error;
    std::string want;
  };
  const std::string trailer = "… (2500 lignes au total ; lire la suite avec « debut »)";
  const Case cases[] = {
      {"CRLF", chemin("crlf.txt"), false, "     1\ta\n     2\tb\n     3\tc"},
      {"CRLF window", Json{{"chemin", "crlf.txt"}, {"debut", 2}, {"nombre", 1}}, false,
       "     2\tb\n… (3 lignes au total ; lire la suite avec « debut »)"},
      {"debut as a string", Json{{"chemin", "crlf.txt"}, {"debut", "2"}, {"nombre", -1}}, false,
       "     1\ta\n     2\tb\n     3\tc"},
      {"debut and nombre near 2^64",
       Json{{"chemin", "crlf.txt"}, {"debut", 18446744073709551615u}, {"nombre", 18446744073709551615u}}, false,
       "(fichier vide)"},
      {"nombre near 2^64", Json{{"chemin", "crlf.txt"}, {"debut", 3}, {"nombre", 18446744073709551615u}}, false,
       "     3\tc"},
      {"LF", chemin("lf.txt"), false, "     1\tun\n     2\tdeux"},
      {"CR only", chemin("/" + root.substr(1) + "/cr.txt"), false, "     1\tx\ry\rz\r"},
      {"empty", chemin("vide.txt"), false, "(fichier vide)"},
      {"2500 lines, from 2001", Json{{"chemin", "long.txt"}, {"debut", 2001}}, false, ""},
      {"Latin-1", chemin("latin1.txt"), false, "     1\tcafé\n     2\tnaïve"},
      {"NUL at byte 8000", chemin("nul8000.bin"), true, "Fichier binaire : ouverture refusée."},
      {"NUL at byte 8001", Json{{"chemin", "nul8001.txt"}, {"nombre", 0}}, false,
       "… (1 lignes au total ; lire la suite avec « debut »)"},
      {"20 MiB", Json{{"chemin", "20mio.txt"}, {"nombre", 1}}, false,
       "     1\tpremiere\n… (2 lignes au total ; lire la suite avec « debut »)"},
      {"20 MiB + 1", chemin("trop.txt"), true, "TROP_GROS:20971521"},
      {"a folder", Json::object(), true, ""},
      {"arguments an array", Json::array({"crlf.txt"}), true, ""},
      {"outside", chemin("/etc/passwd"), true, "Refusé : /etc/passwd est hors du dossier du client (" + root + ")."},
  };
  for (const auto& cs : cases) {
    auto a = c.tool("lire", cs.args);
    EXPECT_EQ(a.is_error, cs.is_error) << cs.name << ": " << a.text.substr(0, 200);
    // An empty want checks only is_error, for answers whose text is not fixed here.
    if (!cs.want.empty()) {
      EXPECT_EQ(a.text, cs.want) << cs.name;
    }
  }
  // The folder's own refusal comes from the server, the same with no chemin
  // and with arguments that are no object.
  auto folder = c.tool("lire", Json::object());
  // The server writes the refusal for the root folder, so its text is not spelled out here; it
  // only has to be the same for both forms of call.
  EXPECT_FALSE(folder.text.empty());
  EXPECT_EQ(c.tool("lire", Json::array({"crlf.txt"})).text, folder.text);

  auto first = c.tool("lire", chemin("long.txt"));
  EXPECT_FALSE(first.is_error);
  EXPECT_EQ(std::count(first.text.begin(), first.text.end(), '\n'), 2000);
  EXPECT_EQ(first.text.substr(0, 14), "     1\tligne 1");
  // The 18 bytes are "  2000\tligne 2000\n": six columns of number, the tab, ten bytes of text and
  // the newline before the trailer.
  EXPECT_EQ(first.text.substr(first.text.size() - trailer.size() - 18), "  2000\tligne 2000\n" + trailer);
  auto rest = c.tool("lire", Json{{"chemin", "long.txt"}, {"debut", 2001}});
  EXPECT_EQ(std::count(rest.text.begin(), rest.text.end(), '\n'), 499);
  EXPECT_EQ(rest.text.substr(0, 17), "  2001\tligne 2001");
  EXPECT_EQ(rest.text.substr(rest.text.size() - 10), "ligne 2500");

  // The whole 20 MiB line comes back in one answer.
  auto whole = c.tool("lire", Json{{"chemin", "20mio.txt"}, {"debut", 2}});
  EXPECT_FALSE(whole.is_error);
  // Seven bytes of "     2\t" come before the line, and the rest, limit - 10 bytes, is the second
  // line's text, returned without being cut.
  EXPECT_EQ(whole.text.size(), 7 + limit - 10);
  EXPECT_EQ(whole.text.substr(0, 8), "     2\tb");
}

TEST_F(Tools, ClosedConnectionAnswersConnexionFermee) {
  write_file(at("f.txt"), "x");
  RpcClient c(port, "tok");
  EXPECT_EQ(c.tool("lire", chemin("f.txt")).text, "     1\tx");
  // After a deliberate disconnect the tools do not reconnect, unlike after the killed process in
  // the next test.
  EXPECT_TRUE(h.ok("sftp_disconnect", Json{{"conn", conn}}).is_null());
  for (const char* tool : {"lire", "lister"}) {
    auto a = c.tool(tool, chemin("f.txt"));
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "Connexion fermée") << tool;
  }
}

TEST_F(Tools, KilledServerProcessGivesOneReconnection) {
  write_file(at("f.txt"), "x");
  RpcClient c(port, "tok");
  EXPECT_EQ(c.tool("lister", Json::object()).text, "f.txt");
  // Killing sshd's session processes drops the connection without a disconnect, so the next call
  // must reconnect once and succeed.
  d.signal_sessions(SIGKILL);
  auto a = c.tool("lire", chemin("f.txt"));
  EXPECT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text, "     1\tx");
  EXPECT_EQ(c.tool("lister", Json::object()).text, "f.txt");
  pump_until([&] { return statuses(h).size() >= 2; });
  // A predicate that is never true just pumps events for 50 ms, so a third status, such as a
  // second reconnection, would show up in the check below.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
}

// Nice levels of this process's threads other than the program's own.
std::vector<int> lowered_threads(int base) {
  std::vector<int> out;
  for (const auto& task : sfs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The thread name in parentheses may itself hold spaces or ')', so fields are counted from the
    // last ')'.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;  // the thread ended meanwhile
    // After the name: state, then fields 4 to 18, then the nice level.
    std::istringstream fields(stat.substr(close + 1));
    std::string skip;
    // This skips the sixteen fields 3 to 18, leaving the nice level, field 19, next in the stream.
    for (int i = 3; i < 19; ++i) fields >> skip;
    // Starting at base means a failed read is never counted as a lowered thread.
    int nice = base;
    if (fields >> nice && nice != base) out.push_back(nice);
  }
  return out;
}

// Tool calls run on a worker below the rest of the program; short requests
// keep the program's priority, and so does the thread of a connection to the
// server reopened by a tool call.
TEST_F(Tools, ToolCallsRunBelowTheRestOfTheProgram) {
  write_file(at("f.txt"), "x");
  const int base = platform::thread_nice();
  RpcClient pinger(port, "tok");
  EXPECT_EQ(pinger.call("ping", Json::object())["result"], Json::object()) << pinger.error;
  // A ping is answered without the worker, so no thread is below the base yet.
  EXPECT_EQ(lowered_threads(base), std::vector<int>{});

  RpcClient c(port, "tok");
  EXPECT_EQ(c.tool("lister", Json::object()).text, "f.txt");
  // The worker runs five nice levels above the program's own, capped at 19, the highest level
  // Linux allows. Each check expects exactly one such thread.
  const std::vector<int> one{std::min(19, base + 5)};
  EXPECT_EQ(lowered_threads(base), one);

  d.signal_sessions(SIGKILL);
  EXPECT_EQ(c.tool("lire", chemin("f.txt")).text, "     1\tx");
  pump_until([&] { return statuses(h).size() >= 2; });
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
  // There is still only one lowered thread after the reconnection, so the reopened connection's
  // thread kept the base level.
  EXPECT_EQ(lowered_threads(base), one);
  EXPECT_EQ(pinger.call("ping", Json::object())["result"], Json::object()) << pinger.error;
  EXPECT_EQ(lowered_threads(base), one);
}

// Fifty assistants, each with its own session on the one connection, list and
// read at once; a fifty-first is answered while they run.
TEST_F(Tools, FiftyAssistantsAtOnce) {
  sfs::create_directories(at("src"));
  std::string text;
  for (int i = 1; i <= 100; ++i) text += "ligne " + std::to_string(i) + "\n";
  write_file(at("src/main.c"), text);
  write_file(at("README"), "lisez-moi");
  const int kClients = 50;
  for (int i = 0; i < kClients; ++i) {
    // Each client gets its own session, tok0 to tok49, all on the same SFTP connection.
    add_session(h, "tok" + std::to_string(i), root, "Prod", Emplacement::Kind::Sftp, conn);
  }
  std::atomic<bool> stop{false};
  std::atomic<int> started{0}, failed{0}, calls{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kClients; ++i) {
    workers.emplace_back([&, i] {
      RpcClient c(port, "tok" + std::to_string(i));
      bool counted = false;
      // Each client runs at least three rounds and goes on until stop is set, so the fifty clients
      // make at least 300 calls, the bound checked at the end.
      for (int round = 0; !stop || round < 3; ++round) {
        auto list = c.tool("lister", Json::object());
        auto part = c.tool("lire", Json{{"chemin", "src/main.c"}, {"debut", 1 + (i + round) % 100}, {"nombre", 1}});
        int line = 1 + (i + round) % 100;
        std::string want = std::string(line < 10 ? "     " : line < 100 ? "    " : "   ") + std::to_string(line) +
                           "\tligne " + std::to_string(line);
        if (line < 100) want += "\n… (100 lignes au total ; lire la suite avec « debut »)";
        if (list.is_error || list.text != "src/\nREADME" || part.is_error || part.text != want) {
          ++failed;
          ADD_FAILURE() << list.text << " | " << part.text;
        }
        calls += 2;
        if (!counted) {
          counted = true;
          ++started;
        }
      }
    });
  }
  // Every client has finished one round before the extra session pings, so the ping is sent while
  // the full load runs.
  ASSERT_TRUE(pump_until([&] { return started == kClients; }, std::chrono::seconds(120)));
  add_session(h, "tok-ping", root, "Prod", Emplacement::Kind::Sftp, conn);
  RpcClient pinger(port, "tok-ping");
  auto pong = pinger.call("ping", Json::object());
  bool running = !stop;
  stop = true;
  for (auto& t : workers) t.join();
  EXPECT_TRUE(running);
  EXPECT_EQ(pong["result"], Json::object()) << pinger.error;
  EXPECT_EQ(failed, 0);
  EXPECT_GE(calls, kClients * 6);
}

}  // namespace

namespace {

// A server that cuts the connection in the middle of every write, the run
// after the reconnection included: the assistant's writes fail, and the file
// keeps its text, with no temporary file left beside it. The file is read
// first by each tool; the cuts come every 300 KiB read or written, so the
// read of 200 KiB goes through and both runs of a write of 400 KiB are cut.
TEST(SftpToolsCut, FailedWritesKeepTheOldFile) {
  AsyncSshd srv({});
  Profile prof;
  Harness h;
  auto port = serve_asyncssh_root(h, srv, "Async");
  // The leading "X" line is what modifier replaces. The file grows just past 200 KiB, under the
  // 300 KiB between cuts, so reading it succeeds.
  std::string text = "X\n";
  while (text.size() < 200 * 1024) text += "une ligne du fichier\n";
  write_file(srv.root() / "big.txt", text);
  EXPECT_EQ(srv.control("drop-every 307200"), "ok");
  // Adding 200 KiB to the 200 KiB file makes each write over 400 KiB. That passes a cut both on
  // the first run and on the run after the reconnection.
  const std::string more(200 * 1024, 'y');
  RpcClient c(port, "tok");
  const struct {
    const char* tool;
    Json args;
  } cases[] = {
      {"modifier", {{"chemin", "big.txt"}, {"ancien", "X"}, {"nouveau", more}}},
      {"ecrire", {{"chemin", "big.txt"}, {"contenu", text + more}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    auto a = c.tool(k.tool, k.args);
    EXPECT_TRUE(a.is_error) << a.text;
    // Whichever tool failed, the file keeps its exact old bytes.
    EXPECT_EQ(read_file(srv.root() / "big.txt"), text);
    for (const auto& e : sfs::directory_iterator(srv.root())) {
      // No ".tarnel-" name in the folder means the temporary file of each failed write was
      // removed.
      EXPECT_FALSE(e.path().filename().string().starts_with(".tarnel-")) << e.path();
    }
  }
  // Each write was cut twice, each time followed by a reconnection.
  EXPECT_TRUE(pump_until([&] { return statuses(h).size() >= 8; }));
}

}  // namespace
