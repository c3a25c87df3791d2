/*
 * Checks for a newer published release by fetching a JSON manifest over HTTPS with a blocking
 * socket and OpenSSL, then comparing its version for this platform with the running one.
 * http_get_json resolves the host and connects with connect_first under the shared time limit. It
 * then verifies the certificate against the host name or IP, sends an HTTP/1.0 GET, reads until
 * the server closes and accepts only a 200 status. read_publiees takes the body as an object or a
 * four-item array. comparer_publiees picks the platform's entry, parses both versions and answers
 * an update only when the published one is greater.
 */
#include "majour/majour.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>

#include "lib/os_error.hpp"
#include "lib/unicode.hpp"

namespace tarnel::majour {
namespace {

// Shared by all threads; each fetch reads it once at its start, so a change applies from the next
// fetch on.
std::atomic<long long> g_limit_ms{10000};

std::string errno_text(int err) {
  // A blocking socket whose time limit ran out reports EAGAIN; say what it is.
  if (err == EAGAIN || err == EWOULDBLOCK) err = ETIMEDOUT;
  return os_error_text(err);
}

// The text of the TLS layer's first queued error, with the reason of a
// refused certificate.
std::string tls_text(SSL* ssl, int ret) {
  // For socket-level failures errno holds the cause and is read before ERR_clear_error; callers
  // set errno to 0 before each TLS call, so a SYSCALL error with errno 0 means the peer closed.
  // WANT_READ or WANT_WRITE on this blocking socket come from the receive or send time limit,
  // hence ETIMEDOUT.
  int code = ssl ? SSL_get_error(ssl, ret) : SSL_ERROR_SSL;
  if (code == SSL_ERROR_SYSCALL || code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    int err = errno;
    ERR_clear_error();
    if (code == SSL_ERROR_SYSCALL && err == 0) return "connexion fermée par le serveur";
    return errno_text(code == SSL_ERROR_SYSCALL ? err : ETIMEDOUT);
  }
  std::string text;
  // Prefers the short reason string, falling back to the full formatted error.
  unsigned long e = ERR_get_error();
  if (e != 0) {
    const char* reason = ERR_reason_error_string(e);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text = reason ? reason : buf;
  } else {
    text = "erreur TLS";
  }
  ERR_clear_error();
  if (ssl) {
    // Appends why certificate verification failed, when it did.
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += " (" + std::string(X509_verify_cert_error_string(v)) + ")";
  }
  return text;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// A write to a socket the server closed raises SIGPIPE; keep it away from the
// process while this thread talks to the server.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SigpipeBlock() {
    // A SIGPIPE raised while blocked stays pending; it is consumed here with a zero wait, so
    // restoring the old mask does not deliver it.
    sigset_t set, pending;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      timespec zero{0, 0};
      sigtimedwait(&set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Connects to the first address with the time limit, then sets the read and
// write limits. Returns an error text on failure.
std::optional<std::string> connect_first(const addrinfo* ai, Fd& sock, long long ms) {
  // Non-blocking only for the connect, so that poll can bound it by ms; only the first resolved
  // address is tried.
  sock.fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (sock.fd < 0) return errno_text(errno);
  if (::connect(sock.fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno_text(errno);
    pollfd p{sock.fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(ms));
    } while (r < 0 && errno == EINTR);
    if (r < 0) return errno_text(errno);
    // poll answering 0 means the time limit ran out before the connection was made.
    if (r == 0) return errno_text(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    // Once the socket is writable, SO_ERROR holds the outcome of the asynchronous connect.
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno_text(errno);
    if (err != 0) return errno_text(err);
  }
  int flags = fcntl(sock.fd, F_GETFL);
  // Back to blocking for OpenSSL; the receive and send limits then bound each read and write, and
  // a stall shows up as EAGAIN, which errno_text reports as a timeout. Example: ms = 2500 gives 2
  // s and 500000 µs.
  if (flags < 0 || fcntl(sock.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return errno_text(errno);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
      setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    return errno_text(errno);
  }
  return std::nullopt;
}

Fetched failed(std::string text) { return Fetched{std::nullopt, std::move(text)}; }

}  // namespace

std::chrono::milliseconds time_limit() { return std::chrono::milliseconds(g_limit_ms.load()); }
void set_time_limit(std::chrono::milliseconds limit) { g_limit_ms.store(limit.count()); }

std::string request_text(const std::string& path, const std::string& host,
                         const std::string& user_agent) {
  // HTTP/1.0 without keep-alive, so the server closes after the reply and the end of the stream
  // marks the end of the body; path, host and user agent go in exactly as given.
  return "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: " + user_agent +
         "\r\nAccept: application/json\r\n\r\n";
}

// Splits at the first blank line, with the body starting four bytes after it; there is no answer
// when the headers never end.
std::optional<std::pair<std::string, std::string>> split_http_reply(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  if (at == std::string::npos) return std::nullopt;
  return std::make_pair(reply.substr(0, at), reply.substr(at + 4));
}

Fetched http_get_json(const std::string& host, std::uint16_t port, const std::string& path,
                      const std::string& user_agent) {
  const long long ms = g_limit_ms.load();
  SigpipeBlock no_sigpipe;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  // EAI_SYSTEM means the cause is in errno; other codes have their own text.
  if (rc != 0) return failed(rc == EAI_SYSTEM ? errno_text(errno) : gai_strerror(rc));
  std::unique_ptr<addrinfo, SslFree> addrs(found);
  if (!found) return failed("Adresse introuvable");

  Fd sock;
  if (auto err = connect_first(found, sock, ms)) return failed(*err);

  std::unique_ptr<SSL_CTX, SslFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return failed(tls_text(nullptr, 0));
  // Refuses protocols older than TLS 1.2 and, with SSL_VERIFY_PEER, any certificate that the
  // default trust store does not vouch for.
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return failed(tls_text(nullptr, 0));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The reply ends when the server closes the connection; servers of HTTP/1.0
  // often close without a TLS close notification.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return failed(tls_text(nullptr, 0));
  // An IP literal is matched against the certificate's IP addresses and sends no SNI; a name is
  // matched as a host name and also sent as SNI.
  bool ip = is_ip_literal(host);
  if (ip) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1)
      return failed(tls_text(nullptr, 0));
  } else {
    if (SSL_set1_host(ssl.get(), host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1)
      return failed(tls_text(nullptr, 0));
  }
  if (SSL_set_fd(ssl.get(), sock.fd) != 1) return failed(tls_text(nullptr, 0));
  errno = 0;
  int r = SSL_connect(ssl.get());
  if (r != 1) return failed(tls_text(ssl.get(), r));

  std::string request = request_text(path, host, user_agent);
  std::size_t sent = 0;
  // SSL_write may take part of the request, so the loop runs until every byte has gone out.
  while (sent < request.size()) {
    errno = 0;
    int w = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(request.size() - sent));
    if (w <= 0) return failed(tls_text(ssl.get(), w));
    sent += static_cast<std::size_t>(w);
  }

  std::string reply;
  // The buffer is sized to kReplyLimit up front, and reading stops once it is full, so a longer
  // reply is cut at that length without an error.
  reply.resize(kReplyLimit);
  std::size_t got = 0;
  while (got < kReplyLimit) {
    errno = 0;
    int n = SSL_read(ssl.get(), reply.data() + got, static_cast<int>(kReplyLimit - got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    int code = SSL_get_error(ssl.get(), n);
    // A clean close ends the reply, and with SSL_OP_IGNORE_UNEXPECTED_EOF an abrupt close counts
    // as one; anything else, a timeout included, fails the fetch.
    if (code == SSL_ERROR_ZERO_RETURN) break;
    return failed(tls_text(ssl.get(), n));
  }
  reply.resize(got);

  // Invalid UTF-8 is replaced before the split, so the body handed on is valid UTF-8.
  auto parts = split_http_reply(unicode::lossy_utf8(reply));
  if (!parts) return failed("Réponse illisible");
  // The status line is the first header line; it is split on ASCII white space, and its second
  // word must be exactly 200. Example: "HTTP/1.1 200 OK" passes, while "HTTP/1.0 301 Moved" fails
  // with the status line in the message.
  std::string status = parts->first.substr(0, parts->first.find('\n'));
  if (!status.empty() && status.back() == '\r') status.pop_back();
  std::vector<std::string> words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (i < status.size()) {
    while (i < status.size() && blank(status[i])) ++i;
    std::size_t start = i;
    while (i < status.size() && !blank(status[i])) ++i;
    if (i > start) words.push_back(status.substr(start, i - start));
  }
  if (words.size() < 2 || words[1] != "200") return failed("Réponse du serveur : " + status);
  return Fetched{std::move(parts->second), ""};
}

std::string update_host() {
  const char* env = std::getenv("TARNEL_UPDATE_HOST");
  // A non-empty environment value takes the place of the built-in host.
  if (env && *env) return env;
  return TARNEL_UPDATE_HOST;
}

std::uint16_t update_port() {
  const char* env = std::getenv("TARNEL_UPDATE_PORT");
  // Only a whole decimal number from 1 to 65535 is taken; anything else, such as "8443x" or "0",
  // falls back to 443.
  if (env && *env) {
    char* end = nullptr;
    unsigned long v = std::strtoul(env, &end, 10);
    if (end && *end == '\0' && v > 0 && v <= 65535) return static_cast<std::uint16_t>(v);
  }
  return 443;
}

Fetched fetch_manifest(const std::string& user_agent) {
  return http_get_json(update_host(), update_port(), kManifestPath, user_agent);
}

namespace {

struct DuplicateField {
  std::string name;
};

bool is_field(const std::string& k) {
  return k == "mac" || k == "windows" || k == "linux" || k == "page";
}

std::string reader_text(const std::exception& e) {
  std::string text = e.what();
  // Drop the library's "[json.exception.parse_error.101] " prefix.
  if (!text.empty() && text[0] == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) text = text.substr(end + 2);
  }
  return text;
}

}  // namespace

std::variant<Publiees, std::string> read_publiees(const std::string& text) {
  using nlohmann::json;
  json doc;
  try {
    std::set<std::string> seen;
    // The callback sees each key as it is read; at depth 1, the outer object, a second mac,
    // windows, linux or page throws DuplicateField and stops the parse, while other keys may
    // repeat.
    doc = json::parse(text, [&](int depth, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::key && depth == 1) {
        auto key = parsed.get<std::string>();
        if (is_field(key) && !seen.insert(key).second) throw DuplicateField{key};
      }
      return true;
    });
  } catch (const DuplicateField& d) {
    return "champ en double : " + d.name;
  } catch (const json::exception& e) {
    return reader_text(e);
  }
  const char* names[] = {"mac", "windows", "linux", "page"};
  std::optional<std::string> values[4];
  // A null leaves the entry absent and a string sets it; any other type answers an error text
  // naming the field and the type found.
  auto take = [&](int i, const json& v) -> std::optional<std::string> {
    if (v.is_null()) return std::nullopt;
    if (v.is_string()) {
      values[i] = v.get<std::string>();
      return std::nullopt;
    }
    return std::string("champ ") + names[i] + " : texte ou null attendu, trouvé " + v.type_name();
  };
  // In object form the four fields are optional and other keys are ignored; in array form there
  // must be exactly four values, in the order mac, windows, linux, page.
  if (doc.is_object()) {
    for (int i = 0; i < 4; ++i) {
      auto it = doc.find(names[i]);
      if (it == doc.end()) continue;
      if (auto err = take(i, *it)) return *err;
    }
  } else if (doc.is_array()) {
    if (doc.size() != 4)
      return "tableau de " + std::to_string(doc.size()) + " valeurs, 4 attendues (mac, windows, linux, page)";
    for (int i = 0; i < 4; ++i) {
      if (auto err = take(i, doc[static_cast<std::size_t>(i)])) return *err;
    }
  } else {
    return std::string("objet Publiees attendu, trouvé ") + doc.type_name();
  }
  Publiees p;
  p.mac = values[0];
  p.windows = values[1];
  p.linux_ = values[2];
  p.page = values[3];
  return p;
}

namespace {

// One dot-separated piece is an optional '+' and then at least one decimal digit, up to
// 4294967295; the 64-bit value is checked after each digit, so the limit is caught before it could
// wrap. Example: "+07" gives 7, while "" or "1a" gives nothing.
std::optional<std::uint32_t> parse_piece(const std::string& piece) {
  std::size_t i = 0;
  if (i < piece.size() && piece[i] == '+') ++i;
  if (i == piece.size()) return std::nullopt;
  std::uint64_t value = 0;
  for (; i < piece.size(); ++i) {
    char c = piece[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::optional<std::vector<std::uint32_t>> parse_version(const std::string& text) {
  // White space around the text is dropped, but each piece must be digits only: "1.2.3" gives {1,
  // 2, 3}, while "1..2", "1.2." and "1.2-beta" give nothing.
  std::string rest = unicode::trim(text);
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (true) {
    auto dot = rest.find('.', start);
    auto piece = parse_piece(rest.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (!piece) return std::nullopt;
    out.push_back(*piece);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return out;
}

int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // The first differing piece decides; when one version is a prefix of the other, the longer one
    // is greater, so 1.2.0 comes after 1.2.
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

namespace {

bool web_address(const std::string& page) {
  auto lower = page.substr(0, 8);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

}  // namespace

Decision comparer_publiees(const std::string& manifest, const std::string& current,
                           const std::string& platform) {
  auto read = read_publiees(manifest);
  if (auto* err = std::get_if<std::string>(&read)) return Decision{*err, std::nullopt};
  const auto& p = std::get<Publiees>(read);
  const std::optional<std::string>* entry = nullptr;
  // An unknown platform, a missing entry or a version on either side that does not parse gives an
  // empty Decision, with neither an error nor an update; only a manifest that cannot be read
  // answers its error text.
  if (platform == "macos") entry = &p.mac;
  else if (platform == "windows") entry = &p.windows;
  else if (platform == "linux") entry = &p.linux_;
  if (!entry || !*entry) return {};
  auto published = parse_version(**entry);
  auto running = parse_version(current);
  if (!published || !running) return {};
  if (compare_versions(*published, *running) <= 0) return {};
  // Only a web address is offered to the user to open.
  std::string page = p.page && web_address(*p.page) ? *p.page : kDefaultPage;
  return Decision{std::nullopt, MiseAJour{**entry, page}};
}

}  // namespace tarnel::majour
