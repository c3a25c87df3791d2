// The tools on an FTP connection the page opened (pyftpdlib): the reading
// tools over plain HTTP, the changing tools driven by the official MCP SDK
// with the "qvl-changed" events the page gets, and the modification-time
// guard on servers without MDTM or whose MDTM comes back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "../ftp/ftp_command_fixture.hpp"
#include "mcp/tools.hpp"
#include "sdk_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

const std::string kSelf = "Refusé : supprimer le dossier du client lui-même.";
const std::string kTaken = "Un élément porte déjà ce nom.";
const std::string kRefused550 = "Invalid response: [550] ";

// A pyftpdlib server with the client "f" connected on it, the assistant
// server started, and a session "tok" on its folder "/site".
class FtpTools : public ::testing::Test {
 protected:
  virtual Pyftpd::Options options() const { return {}; }
  void SetUp() override {
    server = std::make_unique<Pyftpd>(options());
    put_ftp_client("f", server->port(), "aucun", "/site");
    std::filesystem::create_directories(server->root() / "site" / "src");
    conn = ftp_connect_ok(h, "f");
    testing::internal::CaptureStderr();
    port = start_server(h);
    testing::internal::GetCapturedStderr();
    add_session(h, "tok", "/site", "Site", place.kind, conn);
    place.conn = conn;
  }
  std::filesystem::path at(const std::string& rel) const { return server->root() / "site" / rel; }
  void put(const std::string& rel, const std::string& data) {
    std::filesystem::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << data;
  }
  // The "qvl-changed" paths delivered so far; each names this connection.
  std::vector<std::string> changed() { return changed_paths(h, "ftp:" + std::to_string(conn)); }
  // The calls of `list` made by an SDK assistant, then a folder "fin" made,
  // whose event, the last one, tells that every earlier event has come.
  std::vector<Json> sdk_calls_then_mark(Json list) {
    EXPECT_TRUE(sdk_present()) << "npm package @modelcontextprotocol/sdk missing from " << node_modules();
    list.push_back(tool("creer_dossier", Json{{"chemin", "fin"}}));
    auto got = sdk_calls(fresh_dir("sdk-ftp"), port, "tok", list);
    EXPECT_TRUE(pump_until([&] {
      auto c = changed();
      return !c.empty() && c.back() == "/site/fin";
    }));
    return got;
  }

  std::unique_ptr<Pyftpd> server;
  Harness h;
  std::uint32_t conn = 0;
  std::uint16_t port = 0;
  Emplacement place{Emplacement::Kind::Ftp, 0};
};

TEST_F(FtpTools, ListerAndLire) {
  put("b.txt", "un\ndeux\ntrois\n");
  put("caf\xc3\xa9.txt", "caf\xe9\n");  // Latin-1 content
  put(".DS_Store", "x");
  put(".tarnel-abcdefghij.part", "un copie en cours\n");  // never listed
  RpcClient c(port, "tok");
  struct Case {
    const char* tool;
    Json args;
    bool is_error;
    std::string want;
  };
  const Case cases[] = {
      {"lister", Json::object(), false, "src/\nb.txt\ncaf\xc3\xa9.txt"},
      {"lister", Json{{"chemin", "src"}}, false, "(dossier vide)"},
      {"lire", Json{{"chemin", "b.txt"}, {"debut", 2}, {"nombre", 1}}, false,
       "     2\tdeux\n… (3 lignes au total ; lire la suite avec « debut »)"},
      {"lire", Json{{"chemin", "/site/caf\xc3\xa9.txt"}}, false, "     1\tcaf\xc3\xa9"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    auto a = c.tool(k.tool, k.args);
    EXPECT_EQ(a.is_error, k.is_error);
    EXPECT_EQ(a.text, k.want);
  }
  auto missing = c.tool("lire", Json{{"chemin", "absent.txt"}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_EQ(missing.text.rfind(kRefused550, 0), 0u) << missing.text;
}

TEST_F(FtpTools, ChangingTools) {
  put("one.txt", "a X b");
  put("all.txt", "x x x");
  put("latin.txt", "caf\xe9 x");
  put("latin2.txt", "caf\xe9 x");
  put("dossier un/fichier deux.txt", "deux");
  put("a/x", "moved");
  put("a/taken", "t");
  put("tree/deep/er/f", "f");
  put("tree/g", "g");
  struct Case {
    const char* tool;
    Json args;
    bool error;
    std::string answer;  // for the server's own refusals: the start of the text
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"modifier", {{"chemin", "one.txt"}, {"ancien", "X"}, {"nouveau", "Y"}}, false,
       "one.txt modifié (1 remplacement).", {"one.txt"}},
      {"modifier", {{"chemin", "all.txt"}, {"ancien", "x"}, {"nouveau", "y"}, {"tous", true}}, false,
       "all.txt modifié (3 remplacements).", {"all.txt"}},
      {"modifier", {{"chemin", "latin.txt"}, {"ancien", "x"}, {"nouveau", "\xc3\xa9 y"}}, false,
       "latin.txt modifié (1 remplacement).", {"latin.txt"}},
      {"modifier", {{"chemin", "latin2.txt"}, {"ancien", "x"}, {"nouveau", "€"}}, true,
       "« € » n'existe pas en Latin-1.", {}},
      {"modifier", {{"chemin", "dossier un//fichier deux.txt"}, {"ancien", "deux"}, {"nouveau", "trois"}}, false,
       "dossier un/fichier deux.txt modifié (1 remplacement).", {"dossier un/fichier deux.txt"}},
      {"modifier", {{"chemin", "absent.txt"}, {"ancien", "a"}, {"nouveau", "b"}}, true, kRefused550, {}},
      {"ecrire", {{"chemin", "new.txt"}, {"contenu", "é\n"}}, false, "new.txt écrit.", {"new.txt"}},
      {"creer_dossier", {{"chemin", "made"}}, false, "Dossier made créé.", {"made"}},
      {"creer_dossier", {{"chemin", "made"}}, true, kRefused550, {}},
      {"renommer", {{"de", "a/x"}, {"vers", "nowhere/y"}}, true, kRefused550, {}},
      {"renommer", {{"de", "a/x"}, {"vers", "made/y z"}}, false, "a/x → made/y z", {"a/x", "made/y z"}},
      {"renommer", {{"de", "made/y z"}, {"vers", "a/taken"}}, true, kTaken, {}},
      {"renommer", {{"de", "made/y z"}}, true, kTaken, {}},
      {"supprimer", Json::object(), true, kSelf, {}},
      {"supprimer", {{"chemin", "src/.."}}, true, kSelf, {}},
      {"supprimer", {{"chemin", "gone"}}, true, "Élément introuvable", {}},
      {"supprimer", {{"chemin", "tree//"}}, false, "tree supprimé.", {"tree"}},
      {"supprimer", {{"chemin", "one.txt"}}, false, "one.txt supprimé.", {"one.txt"}},
  };
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(tool(c.tool, c.args));
  auto got = sdk_calls_then_mark(list);
  ASSERT_EQ(got.size(), cases.size() + 2);
  std::vector<std::string> expected_events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    const auto& v = got[i + 1]["value"];
    EXPECT_EQ(v["isError"], c.error) << v.dump();
    auto text = v["text"].get<std::string>();
    if (c.answer == kRefused550) EXPECT_EQ(text.rfind(c.answer, 0), 0u) << text;
    else EXPECT_EQ(text, c.answer);
    for (const auto& e : c.events) expected_events.push_back("/site/" + e);
  }
  expected_events.push_back("/site/fin");
  EXPECT_EQ(changed(), expected_events);

  EXPECT_EQ(read_file(at("all.txt")), "y y y");
  EXPECT_EQ(read_file(at("latin.txt")), "caf\xe9 \xe9 y");
  EXPECT_EQ(read_file(at("latin2.txt")), "caf\xe9 x");
  EXPECT_EQ(read_file(at("dossier un/fichier deux.txt")), "trois");
  EXPECT_EQ(read_file(at("new.txt")), "é\n");
  EXPECT_EQ(read_file(at("made/y z")), "moved");
  EXPECT_EQ(read_file(at("a/taken")), "t");
  EXPECT_FALSE(std::filesystem::exists(at("a/x")));
  EXPECT_FALSE(std::filesystem::exists(at("tree")));
  EXPECT_FALSE(std::filesystem::exists(at("one.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(at("src")));
  // The recursive delete went depth first, each folder emptied before it
  // went; each folder is offered DELE first (refused: it is a real one).
  const std::vector<std::string> deleted{"DELE /site/tree",        "DELE /site/tree/g",        "DELE /site/tree/deep",
                                         "DELE /site/tree/deep/er", "DELE /site/tree/deep/er/f", "RMD /site/tree/deep/er",
                                         "RMD /site/tree/deep",     "RMD /site/tree"};
  auto log = logged(*server, 0, {"DELE", "RMD"});
  std::erase(log, "DELE /site/one.txt");
  // The empty files the writes made to learn what a new file gets.
  std::erase_if(log, [](const std::string& l) { return l.find("/.tarnel-") != std::string::npos; });
  EXPECT_EQ(log, deleted);
}

TEST_F(FtpTools, ChercherSearchesTheMirror) {
  std::filesystem::create_directories(server->root() / "site" / "src" / "deep");
  put("src/app.php", "Hello World\nhello\n");
  put("src/deep/x.txt", "  hello there\n");
  put("top.txt", "HELLO\n");
  // A copy under way on the server is neither mirrored nor found.
  put("src/.tarnel-0123456789.part", "hello from a copy under way\n");
  RpcClient c(port, "tok");
  auto from = server->commands().size();
  struct Case {
    Json args;
    bool is_error;
    std::string want;  // for errors: the start of the text
  };
  const Case cases[] = {
      {Json{{"motif", "hello"}}, false,
       "src/app.php:1:Hello World\nsrc/app.php:2:hello\nsrc/deep/x.txt:1:  hello there\ntop.txt:1:HELLO"},
      {Json{{"motif", "Hello"}, {"chemin", "src"}}, false, "src/app.php:1:Hello World"},
      {Json{{"motif", "hel+o"}, {"chemin", "src/deep"}, {"regex", true}}, false, "src/deep/x.txt:1:  hello there"},
      {Json{{"motif", "absent"}}, false, "Aucun résultat."},
      {Json{{"motif", "("}, {"regex", true}}, true, "Expression régulière invalide : "},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.dump());
    auto a = c.tool("chercher", k.args);
    EXPECT_EQ(a.is_error, k.is_error);
    if (k.is_error) EXPECT_EQ(a.text.rfind(k.want, 0), 0u) << a.text;
    else EXPECT_EQ(a.text, k.want);
  }
  // The first search copied the three files; the later ones fetched nothing.
  EXPECT_EQ(logged(*server, from, {"RETR"}).size(), 3u);
  ASSERT_TRUE(pump_until([&] {
    return std::count_if(h.shell.events.begin(), h.shell.events.end(),
                         [](const auto& e) { return e.first == "ftp-miroir"; }) == 5;
  }));
  auto first = std::find_if(h.shell.events.begin(), h.shell.events.end(),
                            [](const auto& e) { return e.first == "ftp-miroir"; });
  EXPECT_EQ(first->second, R"({"label":"Serveur f","fetched":3,"scanned":3,"done":true})");
}

TEST_F(FtpTools, ClosedConnection) {
  h.ok("ftp_disconnect", {{"conn", conn}});
  RpcClient c(port, "tok");
  const Json every{{"chemin", "b.txt"}, {"ancien", "a"}, {"nouveau", "b"}, {"contenu", "c"}, {"de", "b.txt"},
                   {"vers", "c.txt"}};
  for (const char* tool : {"lister", "lire", "modifier", "ecrire", "creer_dossier", "renommer", "supprimer"}) {
    auto a = c.tool(tool, every);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "Connexion fermée") << tool;
  }
  // The content is encoded before the connection is looked up.
  try {
    mcp::write_by_protocol(h.app, place, "/site/b.txt", "€", "latin-1", std::nullopt);
    ADD_FAILURE() << "written on a closed connection";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "« € » n'existe pas en Latin-1.");
  }
  for (const auto& [name, payload] : h.shell.events) EXPECT_NE(name, "qvl-changed");
}

class FtpWithoutMdtm : public FtpTools {
 protected:
  Pyftpd::Options options() const override { return {.no_mdtm = true}; }
};

// With no modification time from the server, a guarded write always passes
// and answers 0.
TEST_F(FtpWithoutMdtm, GuardedWritesPass) {
  put("f.txt", "avant");
  EXPECT_EQ(mcp::read_by_protocol(h.app, place, "/site/f.txt").mtime, 0u);
  for (std::uint64_t expected : {0ull, 1700000000000ull}) {
    EXPECT_EQ(mcp::write_by_protocol(h.app, place, "/site/f.txt", "w" + std::to_string(expected), "utf-8", expected),
              0u);
    EXPECT_EQ(read_file(at("f.txt")), "w" + std::to_string(expected));
  }
  put("g.txt", "avant");
  auto got = sdk_calls_then_mark(
      Json::array({tool("modifier", Json{{"chemin", "g.txt"}, {"ancien", "avant"}, {"nouveau", "après"}})}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], text_of(false, "g.txt modifié (1 remplacement)."));
  EXPECT_EQ(read_file(at("g.txt")), "après");
  EXPECT_EQ(changed(), (std::vector<std::string>{"/site/g.txt", "/site/fin"}));
}

// The read's MDTM is refused, the guard's answered: the time the read had
// (0, unknown) differs from a known one.
class FtpMdtmBack : public FtpTools {
 protected:
  Pyftpd::Options options() const override { return {.mdtm_after = 1}; }
};

TEST_F(FtpMdtmBack, ModifierConflicts) {
  put("f.txt", "avant");
  auto got = sdk_calls_then_mark(
      Json::array({tool("modifier", Json{{"chemin", "f.txt"}, {"ancien", "avant"}, {"nouveau", "après"}})}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], text_of(true, "CONFLIT"));
  EXPECT_EQ(read_file(at("f.txt")), "avant");
  EXPECT_EQ(changed(), std::vector<std::string>{"/site/fin"});
  const std::vector<std::string> sent{"MDTM /site/f.txt", "MDTM /site/f.txt"};
  EXPECT_EQ(logged(*server, 0, {"MDTM", "STOR"}), sent);
}

// A server that drops the data of every upload after 64 KiB: the
// assistant's writes fail and the file keeps its text, with no temporary
// file left beside it.
class FtpDroppingData : public FtpTools {
 protected:
  Pyftpd::Options options() const override { return {.fault = "stor-drop"}; }
};

TEST_F(FtpDroppingData, FailedWritesKeepTheOldFile) {
  std::string text = "X\n";
  while (text.size() < 200 * 1024) text += "une ligne du fichier\n";
  put("big.txt", text);
  RpcClient c(port, "tok");
  const struct {
    const char* tool;
    Json args;
  } cases[] = {
      {"modifier", {{"chemin", "big.txt"}, {"ancien", "X"}, {"nouveau", "Y"}}},
      {"ecrire", {{"chemin", "big.txt"}, {"contenu", text + "encore\n"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.tool);
    auto a = c.tool(k.tool, k.args);
    EXPECT_TRUE(a.is_error) << a.text;
    EXPECT_EQ(read_file(at("big.txt")), text);
    for (const auto& e : std::filesystem::directory_iterator(at(""))) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".tarnel-")) << e.path();
    }
  }
}

}  // namespace
