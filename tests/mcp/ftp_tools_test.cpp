// The reading tools on an FTP connection the page opened (pyftpdlib), called
// by assistants over HTTP.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../ftp/ftp_command_fixture.hpp"
#include "mcp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

class FtpTools : public ::testing::Test {
 protected:
  void SetUp() override {
    put_ftp_client("f", server.port(), "aucun", "/site");
    std::filesystem::create_directories(server.root() / "site" / "src");
    conn = ftp_connect_ok(h, "f");
    testing::internal::CaptureStderr();
    port = start_server(h);
    testing::internal::GetCapturedStderr();
    add_session(h, "tok", "/site", "Site", Emplacement::Kind::Ftp, conn);
  }
  void put(const std::string& rel, const std::string& data) {
    std::ofstream(server.root() / "site" / rel, std::ios::binary) << data;
  }

  Pyftpd server;
  Harness h;
  std::uint32_t conn = 0;
  std::uint16_t port = 0;
};

TEST_F(FtpTools, ListerAndLire) {
  put("b.txt", "un\ndeux\ntrois\n");
  put("caf\xc3\xa9.txt", "caf\xe9\n");  // Latin-1 content
  put(".DS_Store", "x");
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
  EXPECT_EQ(missing.text.rfind("Invalid response: [550] ", 0), 0u) << missing.text;
}

TEST_F(FtpTools, ChercherSearchesTheMirror) {
  std::filesystem::create_directories(server.root() / "site" / "src" / "deep");
  put("src/app.php", "Hello World\nhello\n");
  put("src/deep/x.txt", "  hello there\n");
  put("top.txt", "HELLO\n");
  RpcClient c(port, "tok");
  auto from = server.commands().size();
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
  EXPECT_EQ(logged(server, from, {"RETR"}).size(), 3u);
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
  for (const char* tool : {"lister", "lire", "chercher"}) {
    auto a = c.tool(tool, Json{{"chemin", "b.txt"}, {"motif", "x"}});
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "Connexion fermée") << tool;
  }
}

}  // namespace
