// Assistants made with the official MCP TypeScript SDK (tests/mcp/sdk_client.mjs
// under node) against the server, over a real SFTP connection.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <sstream>

#include "sdk_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// One assistant session: a ping, the tool list, a raw tools/call with no tool name, and then the
// reading tools.
TEST_F(Sdk, HandshakeCatalogueAndReadingTools) {
  sfs::create_directories(at("src"));
  sfs::create_directories(at("vide"));
  write_file(at("b.txt"), "b");
  write_file(at("A.md"), "a");
  write_reading_files(at("src"));
  const std::uint64_t limit = kEditorLimit;
  Json list = Json::array({
      Json{{"op", "ping"}},
      Json{{"op", "listTools"}},
      Json{{"op", "request"}, {"method", "tools/call"}},
      tool("lister", Json::object()),
      tool("lister", Json{{"chemin", "vide"}}),
      tool("lire", Json{{"chemin", "src/crlf.txt"}}),
      tool("lire", Json{{"chemin", "src/lf.txt"}}),
      tool("lire", Json{{"chemin", "src/cr.txt"}}),
      tool("lire", Json{{"chemin", "src/vide.txt"}}),
      tool("lire", Json{{"chemin", "src/long.txt"}, {"debut", 2001}}),
      tool("lire", Json{{"chemin", "src/20mio.txt"}, {"nombre", 1}}),
      tool("lire", Json{{"chemin", "src/trop.txt"}}),
      tool("lire", Json{{"chemin", "src/nul8000.bin"}}),
      tool("lire", Json{{"chemin", "src/latin1.txt"}}),
      tool("lire", Json{{"chemin", "src/long.txt"}}),
      tool("lire", Json{{"chemin", "src/20mio.txt"}, {"debut", 2}}),
  });
  auto got = calls(list);
  ASSERT_EQ(got.size(), list.size() + 1);
  // got[0] is the handshake reply; its instructions start by naming the session's label and the
  // client's folder.
  EXPECT_EQ(got[0]["serverInfo"], (Json{{"name", "tarnel"}, {"version", "1.1.3"}}));
  EXPECT_EQ(got[0]["instructions"].get<std::string>().rfind("Les fichiers de « Prod » sont sur un serveur distant, dans " +
                                                                root + ". ", 0),
            0u);
  EXPECT_TRUE(got[0]["protocolVersion"].is_string());
  // got[1] is the ping, answered with an empty object.
  EXPECT_EQ(got[1], (Json{{"ok", true}, {"value", Json::object()}}));
  std::vector<std::string> names;
  for (const auto& t : got[2]["value"]["tools"]) names.push_back(t["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"lister", "lire", "chercher", "modifier", "ecrire", "creer_dossier",
                                             "renommer", "supprimer"}));
  // The raw request has no parameters, so the unknown tool's name is empty.
  EXPECT_EQ(got[3], text_of(true, "Outil inconnu : "));
  // Folders come first, with a trailing "/", and then files.
  EXPECT_EQ(got[4], text_of(false, "src/\nvide/\nA.md\nb.txt"));
  EXPECT_EQ(got[5], text_of(false, "(dossier vide)"));
  // Each line number is right-aligned on six columns and followed by a tab. CR LF and LF files
  // read the same, while a file of lone CRs stays one line with its CRs kept.
  EXPECT_EQ(got[6], text_of(false, "     1\ta\n     2\tb\n     3\tc"));
  EXPECT_EQ(got[7], text_of(false, "     1\tun\n     2\tdeux"));
  EXPECT_EQ(got[8], text_of(false, "     1\tx\ry\rz\r"));
  EXPECT_EQ(got[9], text_of(false, "(fichier vide)"));
  auto rest = got[10]["value"]["text"].get<std::string>();
  EXPECT_EQ(rest.substr(0, 17), "  2001\tligne 2001");
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 499);
  // "nombre" 1 gives one line, then a notice with the total line count.
  EXPECT_EQ(got[11], text_of(false, "     1\tpremiere\n… (2 lignes au total ; lire la suite avec « debut »)"));
  EXPECT_EQ(got[12], text_of(true, "TROP_GROS:20971521"));
  EXPECT_EQ(got[13], text_of(true, "Fichier binaire : ouverture refusée."));
  EXPECT_EQ(got[14], text_of(false, "     1\tcafé\n     2\tnaïve"));
  auto first = got[15]["value"]["text"].get<std::string>();
  // Without "debut", long.txt's 2500 lines give 2000 lines followed by the notice line: 2000
  // newlines.
  EXPECT_EQ(std::count(first.begin(), first.end(), '\n'), 2000);
  EXPECT_NE(first.find("\n… (2500 lignes au total ; lire la suite avec « debut »)"), std::string::npos);
  EXPECT_EQ(got[16]["value"]["text"].get<std::string>().size(), 7 + limit - 10);
}

// An FTP session that is not open, a reconnection after sshd's sessions are killed, and then a
// connection closed on purpose.
TEST_F(Sdk, ClosedConnectionsAndReconnection) {
  write_file(at("f.txt"), "x");
  add_session(h, "ftp", "/pub", "Vitrine", Emplacement::Kind::Ftp, 1);
  auto ftp = calls(Json::array({tool("lister", Json::object())}), "ftp");
  ASSERT_EQ(ftp.size(), 2u);
  EXPECT_EQ(ftp[1], text_of(true, "Connexion fermée"));

  d.signal_sessions(SIGKILL);
  // Both calls succeed: the connection comes back by itself after the kill.
  auto again = calls(Json::array({tool("lire", Json{{"chemin", "f.txt"}}), tool("lister", Json::object())}));
  ASSERT_EQ(again.size(), 3u);
  EXPECT_EQ(again[1], text_of(false, "     1\tx"));
  EXPECT_EQ(again[2], text_of(false, "f.txt"));
  pump_until([&] { return statuses(h).size() >= 2; });
  // A predicate that is never true simply waits 50 ms, so any later status would show in the check
  // below.
  pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));

  EXPECT_TRUE(h.ok("sftp_disconnect", Json{{"conn", conn}}).is_null());
  auto closed = calls(Json::array({tool("lire", Json{{"chemin", "f.txt"}})}));
  ASSERT_EQ(closed.size(), 2u);
  // After sftp_disconnect, calls answer "Connexion fermée" instead of reconnecting.
  EXPECT_EQ(closed[1], text_of(true, "Connexion fermée"));
}

TEST_F(Sdk, FiftyClientsOnOneConnection) {
  sfs::create_directories(at("src"));
  std::string text;
  for (int i = 1; i <= 50; ++i) text += "ligne " + std::to_string(i) + "\n";
  write_file(at("src/main.c"), text);
  write_file(at("README"), "lisez-moi");
  // Sessions c0 to c49 all share the one connection; cping is the extra session used to ping while
  // the load runs.
  for (int i = 0; i < 50; ++i) add_session(h, "c" + std::to_string(i), root, "Prod", Emplacement::Kind::Sftp, conn);
  add_session(h, "cping", root, "Prod", Emplacement::Kind::Sftp, conn);
  Json expected = {{"rounds", 10},
                   {"calls", Json::array({Json{{"name", "lister"}, {"arguments", Json::object()}, {"text", "src/\nREADME"}},
                                          Json{{"name", "lire"},
                                               {"arguments", Json{{"chemin", "src/main.c"}, {"debut", 50}}},
                                               {"text", "    50\tligne 50"}},
                                          Json{{"name", "lire"},
                                               {"arguments", Json{{"chemin", "README"}}},
                                               {"text", "     1\tlisez-moi"}}})}};
  auto lines = run({"load", url(), "c", "50"}, expected);
  ASSERT_EQ(lines.size(), 1u);
  // 50 clients × 10 rounds × 3 calls = 1500 calls.
  EXPECT_EQ(lines[0]["calls"], 50 * 10 * 3);
  EXPECT_EQ(lines[0]["failed"], 0) << lines[0]["errors"];
  EXPECT_EQ(lines[0]["ping"], Json::object());
  EXPECT_EQ(lines[0]["pingWhileRunning"], true);
}

}  // namespace
