// The HTTP contract of the assistant server, driven by curl: status, content
// type and exact body of each request.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/main_thread.hpp"
#include "app/setup.hpp"
#include "mcp/wire.hpp"
#include "mcp_fixture.hpp"
#include "peers.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

std::string slurp(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct CurlResult {
  std::string status;
  std::vector<std::string> content_types;  // every Content-Type header, as sent
  std::string body;
};

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::internal::CaptureStderr();
    port = start_server(h);
    auto said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "Serveur MCP : http://127.0.0.1:" + std::to_string(port) + "/mcp\n");
    ASSERT_NE(port, 0);
    add_session(h, "t0k", "/srv/site", "Prod", Emplacement::Kind::Sftp, 77);
    add_session(h, "ftp-tok", "/pub", "Vitrine", Emplacement::Kind::Ftp, 3);
    dir = fresh_dir("curl");
  }

  std::string url(const std::string& path = "/mcp") const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  // Runs curl with `args` (method, headers) and an optional body.
  CurlResult curl(std::vector<std::string> args, const std::optional<std::string>& body = std::nullopt,
                  const std::string& path = "/mcp") {
    auto out = dir / "body", hdr = dir / "headers", in = dir / "in";
    sfs::remove(out);
    std::vector<std::string> argv = {"curl", "-s", "-o", out.string(), "-D", hdr.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    if (body) {
      write_file(in, *body);
      argv.push_back("--data-binary");
      argv.push_back("@" + in.string());
    }
    argv.push_back(url(path));
    CurlResult r;
    EXPECT_EQ(run_command(argv, &r.status), 0) << r.status;
    // With --head curl writes the headers where the body would go.
    bool head = std::find(args.begin(), args.end(), "--head") != args.end();
    r.body = sfs::exists(out) && !head ? slurp(out) : "";
    std::istringstream lines(slurp(hdr));
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (strncasecmp(line.c_str(), "content-type:", 13) == 0) r.content_types.push_back(line.substr(14));
    }
    return r;
  }

  static std::string ping(const std::string& id = "1") { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; }

  Harness h;
  std::uint16_t port = 0;
  sfs::path dir;
};

// The server's waits, short, for the tests that wait for them to run out:
// every margin the tests leave is still seconds, for a loaded machine.
class HttpShortWaits : public Http {
 protected:
  static mcp::Waits short_waits() {
    mcp::Waits w;
    w.head = std::chrono::seconds(1);
    w.silent = std::chrono::seconds(6);
    w.idle_announced = std::chrono::seconds(1);
    w.idle_kept = std::chrono::seconds(6);
    w.body = std::chrono::seconds(5);
    return w;
  }
  void SetUp() override {
    mcp::set_waits(short_waits());
    Http::SetUp();
  }
  void TearDown() override { mcp::set_waits(mcp::Waits{}); }
};

struct Case {
  std::string name;
  std::vector<std::string> args;
  std::optional<std::string> body;
  std::string status;
  std::string want;
};

void run_table(Http& t, const std::vector<Case>& cases, const std::function<CurlResult(const Case&)>& run) {
  for (const auto& c : cases) {
    auto r = run(c);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.content_types, std::vector<std::string>{"application/json"}) << c.name;
    EXPECT_EQ(r.body, c.want) << c.name;
  }
  (void)t;
}

TEST_F(Http, AuthorizationMethodsAndBodies) {
  const std::string auth = "Authorization: Bearer t0k";
  const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  std::string deep_id = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(100000, '[') +
                        std::string(100000, ']') + "}";
  std::string at_limit_id = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::string(511, '[') +
                            std::string(511, ']') + "}";
  std::string over = R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")";
  over += std::string(65 * 1024 * 1024 - over.size() - 2, 'a') + "\"}";
  std::string exact = R"({"jsonrpc":"2.0","id":1,"method":"ping","x":")";
  exact += std::string(64 * 1024 * 1024 - exact.size() - 2, 'a') + "\"}";
  std::vector<Case> cases = {
      {"no header", {}, ping(), "401", ""},
      {"unknown token", {"-H", "Authorization: Bearer nope"}, ping(), "401", ""},
      {"lower-case bearer", {"-H", "Authorization: bearer t0k"}, ping(), "401", ""},
      {"two blanks", {"-H", "Authorization: Bearer  t0k"}, ping(), "401", ""},
      {"prefix twice", {"-H", "Authorization: Bearer Bearer t0k"}, ping(), "200", pong},
      {"bare token", {"-H", "Authorization: t0k"}, ping(), "200", pong},
      {"lower-case header name", {"-H", "authorization: Bearer t0k"}, ping(), "200", pong},
      {"first of two headers bad", {"-H", "Authorization: Bearer nope", "-H", auth}, ping(), "401", ""},
      {"first of two headers good", {"-H", auth, "-H", "Authorization: Bearer nope"}, ping(), "200", pong},
      {"GET without token", {}, std::nullopt, "401", ""},
      {"GET", {"-H", auth}, std::nullopt, "405", ""},
      {"DELETE", {"-X", "DELETE", "-H", auth}, std::nullopt, "200", ""},
      {"OPTIONS", {"-X", "OPTIONS", "-H", auth}, std::nullopt, "200", ""},
      {"PUT with a body", {"-X", "PUT", "-H", auth}, ping(), "200", ""},
      {"PATCH", {"-X", "PATCH", "-H", auth}, std::nullopt, "200", ""},
      {"HEAD", {"--head", "-H", auth}, std::nullopt, "200", ""},
      {"empty body", {"-H", auth}, "", "400", ""},
      {"POST without any body", {"-X", "POST", "-H", auth}, std::nullopt, "400", ""},
      {"invalid UTF-8", {"-H", auth}, "{\"id\":1,\"method\":\"ping\",\"x\":\"\xC3(\"}", "400", ""},
      {"not JSON", {"-H", auth}, "ping", "400", ""},
      {"two values", {"-H", auth}, ping() + ping(), "400", ""},
      {"array", {"-H", auth}, "[" + ping() + "]", "202", ""},
      {"notification", {"-H", auth}, R"({"jsonrpc":"2.0","method":"ping"})", "202", ""},
      {"a string", {"-H", auth}, R"("id")", "202", ""},
      {"id null", {"-H", auth}, R"({"id":null,"method":"ping"})", "200", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"id object, members sorted", {"-H", auth}, R"({"id":{"b":[{"z":1,"a":"é"}],"a":2.5},"method":"ping"})", "200",
       R"({"id":{"a":2.5,"b":[{"a":"é","z":1}]},"jsonrpc":"2.0","result":{}})"},
      {"id nested 100000 deep", {"-H", auth}, deep_id, "400", ""},
      {"id nested 511 deep", {"-H", auth}, at_limit_id, "200",
       R"({"id":)" + std::string(511, '[') + std::string(511, ']') + R"(,"jsonrpc":"2.0","result":{}})"},
      {"65 MiB body", {"-H", auth}, over, "400", ""},
      {"64 MiB body", {"-H", auth}, exact, "200", pong},
      {"chunked body", {"-H", auth, "-H", "Transfer-Encoding: chunked"}, ping(), "200", pong},
      {"multipart content type", {"-H", auth, "-H", "Content-Type: multipart/form-data; boundary=zz"}, ping(), "200",
       pong},
      {"numeric method", {"-H", auth}, R"({"id":1,"method":7})", "200",
       R"({"error":{"code":-32601,"message":"Méthode inconnue : "},"id":1,"jsonrpc":"2.0"})"},
      {"unknown method", {"-H", auth}, R"({"id":"x","method":"Ping"})", "200",
       R"({"error":{"code":-32601,"message":"Méthode inconnue : Ping"},"id":"x","jsonrpc":"2.0"})"},
      {"request jsonrpc not examined", {"-H", auth}, R"({"jsonrpc":"1.0","id":1,"method":"ping"})", "200", pong},
      {"foreign Origin", {"-H", auth, "-H", "Origin: http://evil.example"}, ping(), "403", ""},
      {"Origin on another port", {"-H", auth, "-H", "Origin: http://127.0.0.1:1"}, ping(), "403", ""},
      {"foreign Origin, no token", {"-H", "Origin: http://evil.example"}, ping(), "401", ""},
      {"own Origin", {"-H", auth, "-H", "Origin: http://127.0.0.1:" + std::to_string(port)}, ping(), "200", pong},
      {"localhost Origin", {"-H", auth, "-H", "Origin: http://localhost:" + std::to_string(port)}, ping(), "200", pong},
      {"foreign Host", {"-H", auth, "-H", "Host: evil.example"}, ping(), "403", ""},
      {"foreign Host on GET", {"-H", auth, "-H", "Host: evil.example:" + std::to_string(port)}, std::nullopt, "403", ""},
      {"localhost Host", {"-H", auth, "-H", "Host: localhost:" + std::to_string(port)}, ping(), "200", pong},
  };
  run_table(*this, cases, [&](const Case& c) { return curl(c.args, c.body); });
}

TEST_F(Http, MethodsOfTheProtocol) {
  const std::string auth = "Authorization: Bearer t0k";
  std::string instructions =
      "Les fichiers de « Prod » sont sur un serveur distant, dans /srv/site. Ils ne sont pas sur le disque local : "
      "utilise uniquement les outils de ce serveur MCP. Les chemins sont relatifs à ce dossier. Pour un fichier "
      "existant, préfère `modifier` (remplacement exact) à `ecrire`.";
  auto init = [&](const std::string& version) {
    return R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{"listChanged":false}},"instructions":")" +
           instructions + R"(","protocolVersion":")" + version +
           R"(","serverInfo":{"name":"tarnel","version":"1.1.3"}}})";
  };
  auto tool = [](const std::string& text, bool error, const std::string& id = "1") {
    return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
           R"(","type":"text"}],"isError":)" + (error ? "true" : "false") + "}}";
  };
  std::string golden = slurp(TARNEL_SOURCE_DIR "/tests/mcp/catalogue.json");
  std::vector<Case> cases = {
      // A version the server speaks is answered as asked, any other with the server's own.
      {"initialize, a version it does not speak", {"-H", auth},
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"1999-01-01"}})", "200", init("2025-06-18")},
      {"initialize, a later version", {"-H", auth},
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})", "200", init("2025-06-18")},
      {"initialize, 2024-11-05", {"-H", auth},
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})", "200", init("2024-11-05")},
      {"initialize, 2025-03-26", {"-H", auth},
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})", "200", init("2025-03-26")},
      {"initialize, 2025-06-18", {"-H", auth},
       R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})", "200", init("2025-06-18")},
      {"initialize with a number", {"-H", auth}, R"({"id":1,"method":"initialize","params":{"protocolVersion":20250618}})",
       "200", init("2025-06-18")},
      {"initialize without params", {"-H", auth}, R"({"id":1,"method":"initialize"})", "200", init("2025-06-18")},
      {"initialize with params not an object", {"-H", auth}, R"({"id":1,"method":"initialize","params":[1]})", "200",
       init("2025-06-18")},
      {"tools/list", {"-H", auth}, R"({"id":1,"method":"tools/list"})", "200",
       R"({"id":1,"jsonrpc":"2.0","result":{"tools":)" + golden + "}}"},
      {"tools/call without params", {"-H", auth}, R"({"id":1,"method":"tools/call"})", "200", tool("Outil inconnu : ", true)},
      {"tool names are exact", {"-H", auth}, R"({"id":2,"method":"tools/call","params":{"name":"Lister"}})", "200",
       tool("Outil inconnu : Lister", true, "2")},
      {"tool name with a blank", {"-H", auth}, R"({"id":1,"method":"tools/call","params":{"name":"lister "}})", "200",
       tool("Outil inconnu : lister ", true)},
      {"closed SFTP connection", {"-H", auth}, R"({"id":1,"method":"tools/call","params":{"name":"lister"}})", "200",
       tool("Connexion fermée", true)},
      {"path refused before the back end", {"-H", auth},
       R"({"id":1,"method":"tools/call","params":{"name":"lire","arguments":{"chemin":"../etc/passwd"}}})", "200",
       tool("Refusé : /srv/etc/passwd est hors du dossier du client (/srv/site).", true)},
      {"FTP session", {"-H", "Authorization: Bearer ftp-tok"},
       R"({"id":1,"method":"tools/call","params":{"name":"lire","arguments":{"chemin":"index.html"}}})", "200",
       tool("Connexion fermée", true)},
  };
  run_table(*this, cases, [&](const Case& c) { return curl(c.args, c.body); });
  // Any path is served as "/mcp".
  auto r = curl({"-H", auth}, ping(), "/autre/chemin?x=1");
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
}

// Bodies the server does not read never pass for the next request of a
// kept-alive connection.
TEST_F(Http, UnreadBodiesDoNotLeakIntoTheNextRequest) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  auto put = cli.Put("/mcp", {{"Authorization", "Bearer t0k"}}, ping(), "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200);
  auto refused = cli.Post("/mcp", {{"Authorization", "Bearer nope"}}, ping(), "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  auto foreign = cli.Post("/mcp", {{"Authorization", "Bearer t0k"}, {"Origin", "http://evil.example"}}, ping(),
                          "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  for (int i = 0; i < 3; ++i) {
    auto pong = cli.Post("/mcp", {{"Authorization", "Bearer t0k"}}, ping(), "application/json");
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->status, 200);
    EXPECT_EQ(pong->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
}

// Reads from a raw socket until the peer closes it (or 30 s pass).
std::string read_to_close(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 30000) <= 0) return got + "<no close>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

int raw_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Writes all of `bytes`, within the socket's send limit; false when it passes.
bool send_all(int fd, const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one answer with a body of its announced length, waiting up to
// `limit`; what came, "<no answer>" appended when it did not all come.
std::string read_answer(int fd, std::chrono::seconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    auto head = got.find("\r\n\r\n");
    if (head != std::string::npos) {
      auto at = got.find("Content-Length: ");
      std::size_t length = at == std::string::npos || at > head ? 0 : std::stoul(got.substr(at + 16));
      if (got.size() >= head + 4 + length) return got;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got + "<no answer>";
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got + "<no answer>";
    got.append(buf, static_cast<size_t>(n));
  }
}


// A connection that has not shown a token gets one answer and no more; one
// that has keeps its requests.
TEST_F(Http, RefusedConnectionsEndWithTheirAnswer) {
  // Refused requests without a body: nothing left unread closes the connection.
  auto request = [&](const std::string& token) {
    std::string body = token == "nope" ? "" : ping();
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nAuthorization: Bearer " + token +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto count = [](const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  int fd = raw_connect(port);
  auto two = request("nope") + request("t0k");
  ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
  auto got = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(count(got, "HTTP/1.1 "), 1u) << got;
  EXPECT_EQ(got.rfind("HTTP/1.1 401", 0), 0u) << got;

  fd = raw_connect(port);
  auto three = request("t0k") + request("nope") + request("t0k");
  ASSERT_EQ(::send(fd, three.data(), three.size(), MSG_NOSIGNAL), static_cast<ssize_t>(three.size()));
  ::shutdown(fd, SHUT_WR);
  got = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(count(got, "HTTP/1.1 200"), 2u) << got;
  EXPECT_EQ(count(got, "HTTP/1.1 401"), 1u) << got;
}

// A request head that never ends closes its connection, token or not.
TEST_F(HttpShortWaits, HeadsMustArriveInTime) {
  for (std::string start : {"POST /mcp HTTP/1.1\r\nHost: x\r\n", "POST /mcp HTTP/1.1\r\nAuthorization: Bearer t0k\r\n"}) {
    int fd = raw_connect(port);
    ASSERT_EQ(::send(fd, start.data(), start.size(), MSG_NOSIGNAL), static_cast<ssize_t>(start.size()));
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(read_to_close(fd), "") << start;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    ::close(fd);
  }
  // On a kept-alive connection too, after a first request.
  int fd = raw_connect(port);
  std::string body = ping();
  std::string first = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nAuthorization: Bearer t0k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                      body + "POST /mcp HTTP/1.1\r\nAuthorization";
  ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
  auto got = read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_EQ(got.find("<no close>"), std::string::npos) << got;
}

// Connections a client may still use are not closed under it. A kept-alive
// connection is kept past the idle time its answers announce: a client
// counts that time from when it reads an answer, later than the answer was
// sent when its process waits for a processor, and sends its next request
// up to the end of it. Likewise a new connection whose client is slow to
// send its request. Silent connections still end, in bounded time.
TEST_F(HttpShortWaits, ConnectionsAreKeptWhileAClientMayStillUseThem) {
  auto request = [&](const std::string& id) {
    auto body = ping(id);
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer t0k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto begun = std::chrono::steady_clock::now();
  int late = raw_connect(port), silent = raw_connect(port), slow = raw_connect(port), mute = raw_connect(port);
  for (int fd : {late, silent}) ASSERT_TRUE(send_all(fd, request("1")));
  auto first = read_answer(late, std::chrono::seconds(30));
  auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(read_answer(silent, std::chrono::seconds(30)).rfind("HTTP/1.1 200", 0), 0u);
  auto at = first.find("\r\nKeep-Alive: timeout=");
  ASSERT_NE(at, std::string::npos) << first;
  auto announced = std::chrono::seconds(std::stoi(first.substr(at + 22)));
  EXPECT_EQ(announced, short_waits().idle_announced);

  // The next request a second after the announced time is over, as from a
  // client that read the answer a second after it came; and the first
  // request of a connection opened as long ago.
  std::this_thread::sleep_until(answered + announced + std::chrono::seconds(1));
  ASSERT_TRUE(send_all(late, request("2")));
  ASSERT_TRUE(send_all(slow, request("3")));
  for (auto [fd, id] : {std::pair{late, "2"}, std::pair{slow, "3"}}) {
    auto got = read_answer(fd, std::chrono::seconds(30));
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
    EXPECT_NE(got.find(std::string(R"({"id":)") + id + R"(,"jsonrpc":"2.0","result":{}})"), std::string::npos) << got;
    ::close(fd);
  }

  // The silent ones are closed by the server, not before the announced
  // time: the kept-alive one, and the one that never sent a byte.
  for (int fd : {silent, mute}) {
    EXPECT_EQ(read_to_close(fd), "");
    ::close(fd);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - answered, announced);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(60));
}

// Without shortened waits, answers announce the program's own idle time.
TEST_F(Http, AnswersAnnounceTheProgramsIdleTime) {
  auto body = ping();
  int fd = raw_connect(port);
  ASSERT_TRUE(send_all(fd, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                               "\r\nAuthorization: Bearer t0k\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\n\r\n" + body));
  auto got = read_answer(fd, std::chrono::seconds(30));
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nKeep-Alive: timeout=5,"), std::string::npos) << got;
}

// Hundreds of clients connecting at once, as assistants started together
// do, each sending its request a while after its connection is up, as a
// client whose process waits for a processor does: fewer than the server
// holds at once, so every one gets its answer. A connection is never closed
// without an answer to the request it was sent.
TEST_F(Http, ManyConnectionsAtOnceAreAllAnswered) {
  constexpr int kClients = 300;
  auto body = ping();
  auto request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nAuthorization: Bearer t0k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  struct Client {
    int fd = -1;
    bool sent = false;
    std::string got;
    bool done = false;
  };
  std::vector<Client> clients(kClients);
  struct CloseAll {
    std::vector<Client>& cs;
    ~CloseAll() {
      for (auto& c : cs) if (c.fd >= 0) ::close(c.fd);
    }
  } close_all{clients};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& c : clients) {
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(c.fd, 0);
    int r = ::connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
  }
  // The clients' own delay before they send, longer than the server waits
  // for a new connection's request before it may count it as idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Sends each request once its connection is up, then reads every answer.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  std::vector<pollfd> fds;
  for (;;) {
    fds.clear();
    std::vector<Client*> of;
    for (auto& c : clients) {
      if (c.done) continue;
      fds.push_back(pollfd{c.fd, static_cast<short>(c.sent ? POLLIN : POLLOUT), 0});
      of.push_back(&c);
    }
    if (fds.empty()) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    ASSERT_GT(left.count(), 0) << fds.size() << " clients still waiting";
    int r = ::poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    ASSERT_GE(r, 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
      auto& c = *of[i];
      if (fds[i].revents == 0) continue;
      if (!c.sent) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ASSERT_EQ(err, 0) << std::strerror(err);
        ASSERT_EQ(::send(c.fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        c.sent = true;
        continue;
      }
      char buf[4096];
      ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) c.got.append(buf, static_cast<size_t>(n));
      auto head = c.got.find("\r\n\r\n");
      auto at = c.got.find("Content-Length: ");
      bool whole = head != std::string::npos &&
                   (at > head || c.got.size() >= head + 4 + std::stoul(c.got.substr(at + 16)));
      if (n <= 0 || whole) c.done = true;
    }
  }
  std::size_t answered = 0, refused = 0;
  std::string first_bad;
  for (auto& c : clients) {
    if (c.got.rfind("HTTP/1.1 200", 0) == 0 && c.got.ends_with(R"({"id":1,"jsonrpc":"2.0","result":{}})")) {
      ++answered;
    } else if (c.got.rfind("HTTP/1.1 503", 0) == 0 && c.got.find("\r\nConnection: close\r\n") != std::string::npos) {
      ++refused;
    } else if (first_bad.empty()) {
      first_bad = c.got.empty() ? "<closed without an answer>" : c.got;
    }
  }
  EXPECT_EQ(answered + refused, static_cast<std::size_t>(kClients)) << first_bad;
  // Fewer connections than the server holds at once: none is refused.
  EXPECT_EQ(refused, 0u);
}

// With every place taken, the oldest connection still without its request
// gives way to a new one once it has had a moment: it is answered 503 with
// "Connection: close" when its request comes, never closed unanswered; the
// others are served.
TEST(Full, ConnectionsTurnedAwayAreAnswered503) {
  Harness h;
  // The server takes its number of places from the open-files limit as its
  // accept thread starts: 64 with a limit of 128.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testing::internal::CaptureStderr();
  auto port = start_server(h);
  testing::internal::GetCapturedStderr();
  add_session(h, "t0k", "/", "L", Emplacement::Kind::Sftp, 1);
  std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  auto request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                 "\r\nAuthorization: Bearer t0k\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  {
    // One answer shows that the accept thread runs, its places counted.
    int fd = raw_connect(port);
    ASSERT_TRUE(send_all(fd, request));
    auto got = read_answer(fd, std::chrono::seconds(30));
    ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  }
  // More silent connections than places, then, after the moment the oldest
  // are given, one that sends its request at once.
  std::vector<int> silent;
  for (int i = 0; i < 72; ++i) silent.push_back(raw_connect(port));
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  int eager = raw_connect(port);
  ASSERT_TRUE(send_all(eager, request));
  auto got = read_answer(eager, std::chrono::seconds(30));
  ::close(eager);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;

  std::size_t served = 0, turned_away = 0;
  for (int fd : silent) {
    ASSERT_TRUE(send_all(fd, request));
    auto answer = read_answer(fd, std::chrono::seconds(30));
    ::close(fd);
    if (answer.rfind("HTTP/1.1 200", 0) == 0) {
      ++served;
    } else {
      EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
      ++turned_away;
    }
  }
  EXPECT_GE(turned_away, 72u + 1 - 64);
  EXPECT_GT(served, 0u);
}

// Waits of the bodies' room test: a body may pause far longer than the test
// lasts, so that a request that has its room keeps it however slowly the
// machine runs; a request without room waits 10 s for it.
class HttpBodyRoom : public Http {
 protected:
  void SetUp() override {
    mcp::Waits w;
    w.body = std::chrono::seconds(10);
    w.body_pause = std::chrono::minutes(5);
    mcp::set_waits(w);
    Http::SetUp();
  }
  void TearDown() override { mcp::set_waits(mcp::Waits{}); }
};

// The request bodies held at once are bounded: a request that finds no
// room within its wait is answered 503 and its connection ends; one that
// finds room in time is served, and the server goes on serving.
TEST_F(HttpBodyRoom, BodiesBeyondTheRoomWaitThen503) {
  auto head_of = [&](std::size_t length) {
    return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nAuthorization: Bearer t0k\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  };
  // Two requests announcing the largest body each take all the room, and
  // keep it while the rest of their bodies does not come. The server reads
  // a body only once it holds room for all of it: 40 MiB going through,
  // more than the socket buffers hold, shows that it does.
  struct Holders {
    std::vector<int> fds;
    ~Holders() {
      for (int fd : fds) ::close(fd);
    }
  } holders;
  for (int i = 0; i < 2; ++i) {
    int fd = raw_connect(port);
    holders.fds.push_back(fd);
    timeval limit{60, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ASSERT_TRUE(send_all(fd, head_of(mcp::kMaxBody) + std::string(40u << 20, ' '))) << i;
  }

  // No room frees: after its wait the request is refused, and its
  // connection ends (its body was never read).
  int crowded = raw_connect(port);
  ASSERT_TRUE(send_all(crowded, head_of(ping().size()) + ping()));
  auto got = read_answer(crowded, std::chrono::seconds(120));
  EXPECT_EQ(got.rfind("HTTP/1.1 503", 0), 0u) << got;
  EXPECT_NE(got.find("\r\nConnection: close\r\n"), std::string::npos) << got;
  EXPECT_EQ(read_to_close(crowded), "");
  ::close(crowded);

  // Room that frees within the wait serves the waiting request.
  int waiting = raw_connect(port);
  ASSERT_TRUE(send_all(waiting, head_of(ping("2").size()) + ping("2")));
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 1000), 0) << "answered while the room was taken";
  ::shutdown(holders.fds[0], SHUT_RDWR);
  got = read_answer(waiting, std::chrono::seconds(60));
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  EXPECT_NE(got.find(R"({"id":2,"jsonrpc":"2.0","result":{}})"), std::string::npos) << got;
  ::close(waiting);

  // With the other holder gone too, requests are served at once.
  ::shutdown(holders.fds[1], SHUT_RDWR);
  auto r = curl({"-H", "Authorization: Bearer t0k"}, ping("3"));
  EXPECT_EQ(r.status, "200");
  EXPECT_EQ(r.body, R"({"id":3,"jsonrpc":"2.0","result":{}})");
}

TEST_F(Http, TokenAddedLaterIsFoundByTheNextRequest) {
  auto r = curl({"-H", "Authorization: Bearer later"}, ping());
  EXPECT_EQ(r.status, "401");
  add_session(h, "later", "/x", "X", Emplacement::Kind::Sftp, 1);
  EXPECT_EQ(curl({"-H", "Authorization: Bearer later"}, ping()).status, "200");
  // The first token stays valid.
  EXPECT_EQ(curl({"-H", "Authorization: Bearer t0k"}, ping()).status, "200");
}

TEST_F(Http, ChangeEventNamesTheBackEnd) {
  emit_qvl_changed(h.app, McpSession{"/srv", "P", {Emplacement::Kind::Sftp, 12}}, "/srv/a b.txt");
  emit_qvl_changed(h.app, McpSession{"/pub", "V", {Emplacement::Kind::Ftp, 1}}, "/pub/x");
  ASSERT_TRUE(pump_until([&] { return h.shell.events.size() >= 2; }));
  EXPECT_EQ(h.shell.events[0], (std::pair<std::string, std::string>{"qvl-changed", R"({"backend":"sftp:12","path":"/srv/a b.txt"})"}));
  EXPECT_EQ(h.shell.events[1], (std::pair<std::string, std::string>{"qvl-changed", R"({"backend":"ftp:1","path":"/pub/x"})"}));
}

TEST(Start, SetupStepStartsTheServer) {
  Harness h;
  // A desktop's low soft limit on open files is raised to the hard one.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  rlimit low = files;
  low.rlim_cur = std::min<rlim_t>(files.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app_setup(h.app));
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, files.rlim_max == RLIM_INFINITY ? rlim_t(1) << 20 : files.rlim_max);
  auto said = testing::internal::GetCapturedStderr();
  auto port = h.app.state<Mcp>().port();
  ASSERT_NE(port, 0);
  EXPECT_NE(said.find("Serveur MCP : http://127.0.0.1:" + std::to_string(port) + "/mcp\n"), std::string::npos) << said;
  add_session(h, "k", "/", "L", Emplacement::Kind::Sftp, 1);
  RpcClient c(port, "k");
  EXPECT_EQ(c.call("ping", Json::object())["result"], Json::object()) << c.error;
}

TEST(Start, BindFailureLeavesThePortAtZero) {
  Harness h;
  // No descriptor left: the socket cannot be made.
  int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto err = mcp_server_start(h.app);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Too many open files (os error 24)");
  EXPECT_EQ(h.app.state<Mcp>().port(), 0);
}

TEST(Start, ListeningSocketIsLoopbackAndCloseOnExec) {
  Harness h;
  testing::internal::CaptureStderr();
  auto port = start_server(h);
  testing::internal::GetCapturedStderr();
  add_session(h, "k", "/", "L", Emplacement::Kind::Sftp, 1);
  RpcClient c(port, "k");
  ASSERT_FALSE(c.call("ping", Json::object()).is_null()) << c.error;
  // Every socket of the process is close-on-exec: a child started now holds none.
  std::string out;
  ASSERT_EQ(run_command({"sh", "-c", "ls -l /proc/$$/fd | grep -c socket: || true"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  // Nothing answers on the machine's other addresses.
  std::string listen;
  run_command({"sh", "-c", "ss -Hltn 'sport = :" + std::to_string(port) + "'"}, &listen);
  EXPECT_NE(listen.find(" 127.0.0.1:" + std::to_string(port) + " "), std::string::npos) << listen;
  EXPECT_EQ(std::count(listen.begin(), listen.end(), '\n'), 1) << listen;
}

}  // namespace
