// The update check against a local TLS server whose certificate is signed by a
// throw-away authority that the test trusts through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "majour/majour.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace tarnel;
using namespace std::chrono_literals;

namespace {

// Lower-case hex, two digits per byte, high half first, so a byte 0xff becomes "ff"; this lets
// reply bytes that are not valid UTF-8 travel inside the JSON scenario file.
std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class UpdateServer : public ::testing::Test {
 protected:
  // Runs once for the suite: makes a throw-away authority and two certificates it signs, starts
  // the Python TLS server, waits for its port, and points the update check at it through
  // environment variables.
  static void SetUpTestSuite() {
    dir_ = test::fresh_dir("tls");
    std::string d = dir_.string();
    auto run = [&](const std::string& cmd) {
      // Each command runs inside the temporary folder with its output discarded; a non-zero exit
      // status is reported together with the command.
      ASSERT_EQ(std::system(("cd " + d + " && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    // The authority is marked as a critical CA allowed to sign certificates, so the two leaf
    // certificates chain to it.
    run("openssl req -x509 " + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=Tarnel-essai-AC "
        "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    for (auto [name, san] : {std::pair{"serveur", "DNS:localhost,IP:127.0.0.1"},
                             std::pair{"autre", "DNS:autre.example"}}) {
      std::string n = name;
      std::ofstream(dir_ / (n + ".ext")) << "subjectAltName=" << san << "\n";
      run("openssl req " + ec + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n);
      run("openssl x509 -req -in " + n + ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -out " +
          n + ".pem -extfile " + n + ".ext");
    }
    std::string script = std::string(TARNEL_SOURCE_DIR) + "/tests/core/tls_server.py";
    // The child runs the server script; _exit(127) ends it without running the parent's exit
    // handlers if exec fails.
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive a crashed test
      execl("/usr/bin/python3", "python3", script.c_str(), d.c_str(), nullptr);
      _exit(127);
    }
    ASSERT_GT(pid_, 0);
    // The server writes its port file once it listens; the loop is pumped for up to 60 s.
    ASSERT_TRUE(test::pump_until([] { return fs::exists(dir_ / "port"); }, 60s)) << "server did not start";
    port_ = slurp(dir_ / "port");
    // The previous SSL_CERT_FILE is kept so TearDownTestSuite can put it back.
    if (const char* given = getenv("SSL_CERT_FILE")) saved_cert_file_ = given;
    setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
    setenv("TARNEL_UPDATE_HOST", "localhost", 1);
    setenv("TARNEL_UPDATE_PORT", port_.c_str(), 1);
    // A 1 s limit keeps the timeout tests short; TearDownTestSuite restores 10 s.
    majour::set_time_limit(1s);
  }
  // A server that failed to start fails every test instead of skipping it.
  void SetUp() override { ASSERT_FALSE(port_.empty()) << "the test server did not start"; }

  static void TearDownTestSuite() {
    // pid_ stays -1 unless fork succeeded, so no kill is sent to an invalid process.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    majour::set_time_limit(10s);
    unsetenv("TARNEL_UPDATE_HOST");
    unsetenv("TARNEL_UPDATE_PORT");
    if (saved_cert_file_) setenv("SSL_CERT_FILE", saved_cert_file_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }

  // Tells the server what to do on the next connection: which certificate to present, the exact
  // reply bytes, and how many seconds to hold the connection. The old request and sni files are
  // removed so checks only see the new connection.
  void scenario(const std::string& reply, double hold = 0, const std::string& cert = "serveur") {
    Json s = {{"cert", cert}, {"reply_hex", hex(reply)}, {"hold", hold}};
    std::ofstream(dir_ / "scenario.json") << s.dump();
    fs::remove(dir_ / "request");
    fs::remove(dir_ / "sni");
  }
  majour::Fetched fetch() { return majour::fetch_manifest("Tarnel/essai"); }

  static inline fs::path dir_;
  static inline pid_t pid_ = -1;
  static inline std::string port_;
  static inline std::optional<std::string> saved_cert_file_;
};

// Its size is used to work out the expected body length in the 64 KiB test.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";

TEST_F(UpdateServer, NewerVersionAnswersTheRecordAndSendsTheExactRequest) {
  scenario(kOk + R"({"linux":"1.2.0","windows":"9.9","page":"https://vorkant.ch/nouveau"})");
  test::Harness h;
  auto v = h.ok("version_disponible");
  EXPECT_EQ(v.dump(), R"({"version":"1.2.0","page":"https://vorkant.ch/nouveau"})");
  // The request must be byte-exact: HTTP/1.0, the Host, a User-Agent carrying the built version,
  // and an Accept line.
  EXPECT_EQ(slurp(dir_ / "request"),
            "GET /telechargements/tarnel/version.json HTTP/1.0\r\nHost: localhost\r\n"
            "User-Agent: Tarnel/" TARNEL_VERSION "\r\nAccept: application/json\r\n\r\n");
  // The TLS server name sent is the host name used for the connection.
  EXPECT_EQ(slurp(dir_ / "sni"), "localhost");
}

TEST_F(UpdateServer, SameVersionIsNull) {
  scenario(kOk + R"({"linux":")" TARNEL_VERSION R"(","windows":"9.9"})");
  test::Harness h;
  EXPECT_TRUE(h.ok("version_disponible").is_null());
}

// A status line needs an HTTP/ prefix and a three-digit code; extra spaces and a missing reason
// are accepted. Only the first line appears in the error, and a reply with no CRLF blank line is
// unreadable.
TEST_F(UpdateServer, StatusLines) {
  struct Case {
    std::string head;
    std::optional<std::string> error;
  } cases[] = {
      {"HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\n", "Réponse du serveur : HTTP/1.0 404 Not Found"},
      {"HTTP/1.1  200 OK\r\n\r\n", std::nullopt},
      {"HTTP/1.1 2000 OK\r\n\r\n", "Réponse du serveur : HTTP/1.1 2000 OK"},
      {"HTTP/1.1 200\r\n\r\n", std::nullopt},
      {"200\r\n\r\n", "Réponse du serveur : 200"},
      {"\r\n\r\n", "Réponse du serveur : "},
      {"HTTP/1.0 200 OK\n\n", "Réponse illisible"},
      {"", "Réponse illisible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    scenario(c.head + "{}");
    auto f = fetch();
    if (c.error) {
      EXPECT_FALSE(f.body);
      EXPECT_EQ(f.error, *c.error);
    } else {
      ASSERT_TRUE(f.body) << f.error;
      EXPECT_EQ(*f.body, "{}");
    }
  }
  // The command passes the fetch error on unchanged.
  scenario("HTTP/1.0 404 Not Found\r\n\r\n");
  test::Harness h;
  EXPECT_EQ(h.err("version_disponible"), "Réponse du serveur : HTTP/1.0 404 Not Found");
}

TEST_F(UpdateServer, BodyIsReturnedRawWithBadBytesReplaced) {
  // The 0xff byte comes back as the UTF-8 replacement character, and everything after the first
  // blank line is kept, later blank lines included.
  scenario(kOk + "{\"linux\":\"1.9\xff\"}\r\n\r\ntail");
  auto f = fetch();
  ASSERT_TRUE(f.body) << f.error;
  EXPECT_EQ(*f.body, "{\"linux\":\"1.9\xEF\xBF\xBD\"}\r\n\r\ntail");
  scenario(kOk + "{\"linux\":\"1.9\xff\"}");
  test::Harness h;
  // 1.9 followed by the replacement character is not a version, so no update is offered.
  EXPECT_TRUE(h.ok("version_disponible").is_null());
}

TEST_F(UpdateServer, StalledServerFailsAfterTheLimit) {
  // Only a status line is sent, then the server holds for 8 s, so the read hits the 1 s limit.
  scenario("HTTP/1.0 200 OK\r\n", 8);
  auto start = std::chrono::steady_clock::now();
  auto f = fetch();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(f.body);
  EXPECT_EQ(f.error, "Connection timed out (os error 110)");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);  // well before the 10 s of production
}

// 70000 digits push the reply past 65536 bytes, so the fetch stops reading at that limit; the 6 s
// hold shows it does not wait for the server to close.
TEST_F(UpdateServer, ReplyIsCutAt64KiBWithoutWaiting) {
  std::string big = kOk + "{\"linux\":\"" + std::string(70000, '9') + "\"}";
  scenario(big, 6);
  auto start = std::chrono::steady_clock::now();
  auto f = fetch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the server holds for 6 s
  ASSERT_TRUE(f.body) << f.error;
  // The body is whatever is left of the 65536 bytes after the header; being cut JSON, the command
  // reports a parse error.
  EXPECT_EQ(f.body->size(), 65536 - kOk.size());
  test::Harness h;
  auto e = h.err("version_disponible");
  EXPECT_NE(e.find("parse error"), std::string::npos) << e;
}

TEST_F(UpdateServer, CertificateForAnotherHostIsRefused) {
  scenario(kOk + R"({"linux":"9"})", 0, "autre");
  auto f = fetch();
  EXPECT_FALSE(f.body);
  EXPECT_NE(f.error.find("certificate verify failed"), std::string::npos) << f.error;
  EXPECT_NE(f.error.find("hostname mismatch"), std::string::npos) << f.error;
  // No request file means nothing was sent before the certificate was refused.
  EXPECT_FALSE(fs::exists(dir_ / "request"));
}

TEST_F(UpdateServer, UntrustedAuthorityIsRefused) {
  scenario(kOk + R"({"linux":"9"})");
  // Only the autre leaf certificate is trusted, so the server's chain to the throw-away authority
  // fails; the real file is put back before any expectation.
  setenv("SSL_CERT_FILE", (dir_ / "autre.pem").c_str(), 1);
  auto f = fetch();
  setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  EXPECT_FALSE(f.body);
  EXPECT_NE(f.error.find("certificate verify failed"), std::string::npos) << f.error;
}

TEST_F(UpdateServer, AddressLiteralIsCheckedAgainstTheCertificateAddress) {
  scenario(kOk + "{}");
  auto f = majour::http_get_json("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port_)),
                                 majour::kManifestPath, "x");
  ASSERT_TRUE(f.body) << f.error;
  scenario(kOk + "{}", 0, "autre");
  f = majour::http_get_json("127.0.0.1", static_cast<std::uint16_t>(std::stoi(port_)),
                            majour::kManifestPath, "x");
  EXPECT_FALSE(f.body);
}

TEST_F(UpdateServer, SilentPeerFailsTheHandshakeAfterTheLimit) {
  // The kernel accepts the connection; nobody ever answers the TLS hello.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(s, 4), 0);
  socklen_t len = sizeof a;
  // Port 0 was bound, so getsockname gives the port the kernel chose.
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  auto start = std::chrono::steady_clock::now();
  auto f = majour::http_get_json("localhost", ntohs(a.sin_port), majour::kManifestPath, "x");
  auto took = std::chrono::steady_clock::now() - start;
  close(s);
  EXPECT_FALSE(f.body);
  EXPECT_EQ(f.error, "Connection timed out (os error 110)");
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 6s);  // well before the 10 s of production
}

TEST_F(UpdateServer, NoServerListening) {
  // A port that was just free.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // Closed without ever listening, so a connection to that port is refused.
  close(s);
  auto f = majour::http_get_json("localhost", ntohs(a.sin_port), majour::kManifestPath, "x");
  EXPECT_FALSE(f.body);
  EXPECT_EQ(f.error, "Connection refused (os error 111)");
}

}  // namespace
