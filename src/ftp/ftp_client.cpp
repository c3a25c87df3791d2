#include "ftp/ftp_client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/unicode.hpp"

namespace tarnel::ftp {

namespace {

std::string error_text(ErrorKind kind, const std::string& detail, int code) {
  switch (kind) {
    case ErrorKind::Connection: return "Connection error: " + detail;
    case ErrorKind::Secure: return "Secure error: " + detail;
    case ErrorKind::InvalidResponse: return "Invalid response: [" + std::to_string(code) + "] " + detail;
    case ErrorKind::MalformedReply: return "Response contains an invalid syntax";
    case ErrorKind::InvalidAddress: return "Invalid address: " + detail;
    case ErrorKind::DataOpen: return "Data connection is already open";
  }
  return detail;
}

const char* kServerClosedText = "le serveur a fermé la connexion";

ClientError malformed() { return ClientError(ErrorKind::MalformedReply, ""); }

ClientError os_error(int e) { return connection_error(std::strerror(e)); }

std::atomic<std::int64_t> g_io_timeout_ms{kIoTimeout.count()};

int timeout_ms(std::chrono::milliseconds d) { return static_cast<int>(d.count()); }

// Waits until the socket is ready for `events`; 0, or the errno of the
// failure (ETIMEDOUT after the limit).
int wait_ready(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, timeout_ms(limit));
    if (r > 0) return 0;
    if (r == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

bool is_ip_literal(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// The text of the first OpenSSL error queued (emptying the queue).
std::string openssl_text() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    if (!text.empty()) continue;
    const char* reason = ERR_reason_error_string(e);
    if (reason) {
      text = reason;
    } else {
      char buf[256];
      ERR_error_string_n(e, buf, sizeof buf);
      text = buf;
    }
  }
  return text;
}

}  // namespace

ClientError::ClientError(ErrorKind kind, const std::string& detail, int code)
    : std::runtime_error(error_text(kind, detail, code)), kind_(kind), code_(code), detail_(detail) {}

ClientError connection_error(const std::string& message) { return ClientError(ErrorKind::Connection, message); }

ClientError unexpected_reply(const Reply& r) { return ClientError(ErrorKind::InvalidResponse, r.text, r.code); }

// A TCP socket, with TLS over it once attached. Its I/O never raises SIGPIPE
// and never waits longer than io_timeout() for the peer.
struct Socket {
  int fd = -1;
  SSL* ssl = nullptr;
  int last_errno = 0;  // the system error of the last failed operation

  ~Socket() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }

  // `meanwhile`, when given, runs once the connection is on its way, before
  // it is waited for.
  static std::unique_ptr<Socket> connect(const sockaddr* addr, socklen_t len,
                                         const std::function<void()>& meanwhile = {}) {
    auto s = std::make_unique<Socket>();
    s->fd = ::socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s->fd < 0) throw os_error(errno);
    const bool made = ::connect(s->fd, addr, len) == 0;
    if (!made && errno != EINPROGRESS) throw os_error(errno);
    if (meanwhile) meanwhile();
    if (!made) {
      if (int e = wait_ready(s->fd, POLLOUT, kConnectTimeout)) throw os_error(e);
      int err = 0;
      socklen_t el = sizeof err;
      if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) throw os_error(errno);
      if (err != 0) throw os_error(err);
    }
    int flags = fcntl(s->fd, F_GETFL);
    if (flags >= 0) fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK);
    // The waits below poll with the same limit; these only back them up.
    auto ms = io_timeout().count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    setsockopt(s->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return s;
  }

  // recv/send with the time-out; -1 with last_errno set on failure.
  ssize_t io_read(char* b, std::size_t n) {
    for (;;) {
      ssize_t r = ::recv(fd, b, n, MSG_DONTWAIT);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_errno = errno, -1;
      if (int e = wait_ready(fd, POLLIN, io_timeout())) return last_errno = e, -1;
    }
  }
  ssize_t io_write(const char* b, std::size_t n) {
    for (;;) {
      ssize_t r = ::send(fd, b, n, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (r >= 0) return r;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return last_errno = errno, -1;
      if (int e = wait_ready(fd, POLLOUT, io_timeout())) return last_errno = e, -1;
    }
  }

  void attach(SSL* s);

  // Why a TLS call failed: the socket's own error, the peer's end, or the
  // TLS layer's description.
  [[noreturn]] void tls_failure(int ret) {
    int err = SSL_get_error(ssl, ret);
    std::string text = openssl_text();
    if (last_errno) throw os_error(last_errno);
    if (err == SSL_ERROR_SYSCALL && text.empty()) throw connection_error(kServerClosedText);
    throw ClientError(ErrorKind::Secure, text.empty() ? "TLS failure" : text);
  }

  // Up to n bytes; 0 at the end of the stream.
  std::size_t read(char* b, std::size_t n) {
    last_errno = 0;
    if (!ssl) {
      ssize_t r = io_read(b, n);
      if (r < 0) throw os_error(last_errno);
      return static_cast<std::size_t>(r);
    }
    std::size_t got = 0;
    int ret = SSL_read_ex(ssl, b, n, &got);
    if (ret == 1) return got;
    if (SSL_get_error(ssl, ret) == SSL_ERROR_ZERO_RETURN) return 0;
    tls_failure(ret);
  }

  void write_all(std::string_view data) {
    last_errno = 0;
    while (!data.empty()) {
      std::size_t put = 0;
      if (!ssl) {
        ssize_t r = io_write(data.data(), data.size());
        if (r < 0) throw os_error(last_errno);
        put = static_cast<std::size_t>(r);
      } else {
        int ret = SSL_write_ex(ssl, data.data(), data.size(), &put);
        if (ret != 1) tls_failure(ret);
      }
      data.remove_prefix(put);
    }
  }
};

std::chrono::milliseconds io_timeout() { return std::chrono::milliseconds(g_io_timeout_ms.load()); }
void set_io_timeout(std::chrono::milliseconds limit) { g_io_timeout_ms = limit.count(); }

namespace {

int bio_write(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<Socket*>(BIO_get_data(b));
  return static_cast<int>(s->io_write(data, static_cast<std::size_t>(len)));
}

int bio_read(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  auto* s = static_cast<Socket*>(BIO_get_data(b));
  return static_cast<int>(s->io_read(data, static_cast<std::size_t>(len)));
}

long bio_ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* socket_method() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarnel ftp socket");
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_ctrl(m, bio_ctrl);
    return m;
  }();
  return method;
}

}  // namespace

void Socket::attach(SSL* s) {
  ssl = s;
  BIO* bio = BIO_new(socket_method());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
}

struct Connection::TlsState {
  SSL_CTX* ctx = nullptr;
  SSL_SESSION* session = nullptr;  // the newest session, offered by data connections
  TlsCheck check;
  // The key exchange group the server took on the control connection:
  // data connections offer their key share in it first. A server that takes
  // another group than the library's first asks for a second hello, a round
  // trip more for every data connection.
  int group = 0;
  ~TlsState() {
    if (session) SSL_SESSION_free(session);
    if (ctx) SSL_CTX_free(ctx);
  }

  SSL* make_ssl() const {
    SSL* ssl = SSL_new(ctx);
    if (!ssl) throw ClientError(ErrorKind::Secure, openssl_text());
    if (group != 0) {
      std::vector<int> groups = {group};
      for (int g : {NID_X25519, NID_X9_62_prime256v1, NID_X448, NID_secp521r1, NID_secp384r1}) {
        if (g != group) groups.push_back(g);
      }
      SSL_set1_groups(ssl, groups.data(), groups.size());
    }
    if (!check.host.empty()) {
      bool ip = is_ip_literal(check.host);
      // A name indication carries names only, never an address.
      if (!ip) SSL_set_tlsext_host_name(ssl, check.host.c_str());
      if (check.verify) {
        if (ip) {
          X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), check.host.c_str());
        } else {
          SSL_set1_host(ssl, check.host.c_str());
        }
      }
    }
    return ssl;
  }
};

// Keeps the newest TLS session, of the control connection or of a data
// connection, so that the next data connection resumes it: servers refuse
// data connections that do not, and may take each session once only.
int remember_session(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<Connection*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self || !self->tls_) return 0;
  if (self->tls_->session) SSL_SESSION_free(self->tls_->session);
  self->tls_->session = session;
  return 1;
}

namespace {

// Completes the client side of a handshake; the description of a failure.
std::optional<std::string> handshake(Socket& s) {
  s.last_errno = 0;
  int r = SSL_connect(s.ssl);
  if (r == 1) return std::nullopt;
  try {
    s.tls_failure(r);
  } catch (const ClientError& e) {
    if (e.kind() != ErrorKind::Secure) throw;
    std::string text = e.detail();
    long v = SSL_get_verify_result(s.ssl);
    if (v != X509_V_OK) text += std::string(": ") + X509_verify_cert_error_string(v);
    return text;
  }
  return "TLS failure";
}

std::string sha256_fingerprint(SSL* ssl) {
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (!cert) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  X509_free(cert);
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    if (i) out += ':';
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The port of a 227 reply: six numbers h1,h2,h3,h4,p1,p2 anywhere in its
// text. The host part is not used.
std::uint16_t passive_port(const std::string& text) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!digit(text[i]) || (i > 0 && digit(text[i - 1]))) continue;
    unsigned v[6];
    std::size_t j = i;
    int k = 0;
    for (; k < 6; ++k) {
      if (k > 0) {
        if (j >= text.size() || text[j] != ',') break;
        ++j;
      }
      std::size_t start = j;
      unsigned n = 0;
      while (j < text.size() && digit(text[j]) && j - start < 4) n = n * 10 + unsigned(text[j++] - '0');
      if (j == start) break;
      v[k] = n;
    }
    if (k < 6) continue;
    for (unsigned n : v) {
      if (n > 255) throw ClientError(ErrorKind::InvalidAddress, text);
    }
    unsigned port = v[4] * 256 + v[5];
    if (port == 0) throw ClientError(ErrorKind::InvalidAddress, text);
    return static_cast<std::uint16_t>(port);
  }
  throw malformed();
}

}  // namespace

// Every data connection ends with close_notify, downloads too: a server
// forgets the session of a connection that ended without it, and the next
// data connection could not resume.
DataStream::~DataStream() {
  if (sock_ && sock_->ssl && SSL_is_init_finished(sock_->ssl) && !stalled()) {
    SSL_shutdown(sock_->ssl);
    ERR_clear_error();
  }
}

template <class F>
auto DataStream::given_up_if_stalled(F&& step) {
  try {
    return step();
  } catch (const ClientError& e) {
    if (stalled() && conn_) conn_->abandon_transfer(e);
    throw;
  }
}

std::size_t DataStream::read(char* buf, std::size_t n) {
  return given_up_if_stalled([&] { return sock_->read(buf, n); });
}

void DataStream::write(std::string_view data) {
  given_up_if_stalled([&] { sock_->write_all(data); });
}

bool DataStream::stalled() const { return sock_ && sock_->last_errno == ETIMEDOUT; }

void DataStream::finish_upload() {
  given_up_if_stalled([&] {
    if (sock_->ssl) {
      sock_->last_errno = 0;
      if (SSL_shutdown(sock_->ssl) < 0) {
        std::string text = openssl_text();
        if (sock_->last_errno) throw os_error(sock_->last_errno);
        throw ClientError(ErrorKind::Secure, text.empty() ? "TLS failure" : text);
      }
    }
    ::shutdown(sock_->fd, SHUT_WR);
  });
}

std::unique_ptr<Connection> Connection::open(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    if (rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_ADDRFAMILY) throw connection_error(kNoAddressText);
    if (rc == EAI_SYSTEM) throw os_error(errno);
    throw connection_error(gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> guard(res, freeaddrinfo);
  if (!res) throw connection_error(kNoAddressText);
  // Only the first address is tried.
  auto c = std::unique_ptr<Connection>(new Connection());
  c->sock_ = Socket::connect(res->ai_addr, res->ai_addrlen);
  std::memcpy(&c->peer_, res->ai_addr, res->ai_addrlen);
  c->peer_len_ = res->ai_addrlen;
  return c;
}

Connection::~Connection() = default;

void Connection::fail(const ClientError& e) {
  if (!broken_) broken_ = e;
  throw e;
}

void Connection::check_usable() const {
  if (broken_) throw *broken_;
}

std::string Connection::read_line() {
  for (;;) {
    auto nl = inbuf_.find('\n');
    if (nl != std::string::npos) {
      if (nl > kMaxReplyLine) fail(malformed());
      std::string line = inbuf_.substr(0, nl);
      inbuf_.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (inbuf_.size() > kMaxReplyLine) fail(malformed());
    char buf[4096];
    std::size_t n = 0;
    try {
      n = sock_->read(buf, sizeof buf);
    } catch (const ClientError& e) {
      fail(e);
    }
    if (n == 0) fail(connection_error(kServerClosedText));
    inbuf_.append(buf, n);
  }
}

namespace {
// A path holding a line break would smuggle a second command.
void check_command(const std::string& line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw connection_error("retour à la ligne dans une commande refusé");
  }
}
}  // namespace

void Connection::send_line(const std::string& line) {
  check_command(line);
  passive_ready_.reset();
  try {
    sock_->write_all(line + "\r\n");
  } catch (const ClientError& e) {
    fail(e);
  }
}

Reply Connection::read_reply() {
  check_usable();
  auto code_of = [](std::string_view l) {
    if (l.size() < 3 || l[0] < '1' || l[0] > '5' || l[1] < '0' || l[1] > '9' || l[2] < '0' || l[2] > '9') return -1;
    return (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0');
  };
  std::string first = read_line();
  int code = code_of(first);
  if (code < 0 || (first.size() > 3 && first[3] != ' ' && first[3] != '-')) fail(malformed());
  Reply r{code, first.size() > 4 ? first.substr(4) : std::string()};
  if (first.size() > 3 && first[3] == '-') {
    std::size_t total = first.size();
    for (;;) {
      std::string l = read_line();
      total += l.size() + 1;
      if (total > kMaxReplyBytes) fail(malformed());
      r.text += '\n';
      if (code_of(l) == code && (l.size() == 3 || l[3] == ' ')) {
        if (l.size() > 4) r.text.append(l, 4);
        break;
      }
      r.text += l;
    }
  }
  if (!unicode::valid_utf8(r.text)) r.text.clear();
  // 421: the server is closing the control connection.
  if (r.code == 421 && !broken_) broken_ = unexpected_reply(r);
  return r;
}

Reply Connection::command(const std::string& line) {
  check_usable();
  send_line(line);
  return command_reply();
}

void Connection::send_lines(const std::vector<std::string>& lines) {
  check_usable();
  std::string out;
  for (const auto& l : lines) {
    check_command(l);
    out += l + "\r\n";
  }
  passive_ready_.reset();
  try {
    sock_->write_all(out);
  } catch (const ClientError& e) {
    fail(e);
  }
}

Reply Connection::command_reply() {
  Reply r = read_reply();
  // The end of a data connection made for a command the server refused,
  // answered all the same (226 or 426): it belongs to no command, and came
  // before this reply or just after the one before. Never an answer to a
  // command sent here, which starts no transfer that could end.
  while (stray_ends_ > 0 && (r.code == 225 || r.code == 226 || r.code == 426)) {
    --stray_ends_;
    r = read_reply();
  }
  return r;
}

Reply Connection::passive_reply() {
  Reply r = command_reply();
  if (r.code == 227) {
    passive_ready_ = r;
    passive_ready_at_ = std::chrono::steady_clock::now();
  }
  return r;
}

Reply Connection::expect(const std::string& line, std::initializer_list<int> codes) {
  Reply r = command(line);
  for (int c : codes) {
    if (r.code == c) return r;
  }
  throw unexpected_reply(r);
}

void Connection::start_tls(const TlsCheck& check) {
  check_usable();
  auto st = std::make_unique<TlsState>();
  st->check = check;
  st->ctx = SSL_CTX_new(TLS_client_method());
  if (!st->ctx) throw ClientError(ErrorKind::Secure, openssl_text());
  if (check.verify) SSL_CTX_set_default_verify_paths(st->ctx);
  SSL_CTX_set_verify(st->ctx, check.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_session_cache_mode(st->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(st->ctx, remember_session);
  SSL_CTX_set_app_data(st->ctx, this);
  tls_ = std::move(st);
  // Bytes the server sent before the handshake would be read as TLS records.
  if (!inbuf_.empty()) fail(malformed());
  sock_->attach(tls_->make_ssl());
  std::optional<std::string> failure;
  try {
    failure = handshake(*sock_);
  } catch (const ClientError& e) {
    fail(e);
  }
  if (failure) fail(ClientError(ErrorKind::Secure, *failure));
  fingerprint_ = sha256_fingerprint(sock_->ssl);
  if (SSL_version(sock_->ssl) >= TLS1_3_VERSION) {
    const int group = SSL_get_negotiated_group(sock_->ssl);
    if (group > 0 && (group & TLSEXT_nid_unknown) == 0) tls_->group = group;
  }
}

bool Connection::tls() const { return tls_ != nullptr; }

// A data connection that could not be made once its command went: the
// server that refused the command or closed the control connection says so
// there, the truer reason (a server that drops the control connection, or
// refuses the command, may take its passive port with it). A refusal read
// there was the command's answer: the connection stays in step (`in_step`).
// A reply that is no refusal, or none within a moment, leaves the
// connection's own error.
ClientError Connection::data_failure(const ClientError& connect_error, bool* in_step) {
  *in_step = false;
  if (inbuf_.find('\n') == std::string::npos && !(sock_->ssl && SSL_pending(sock_->ssl) > 0) &&
      wait_ready(sock_->fd, POLLIN, std::chrono::milliseconds(500)) != 0) {
    return connect_error;
  }
  try {
    Reply r = read_reply();
    if (r.code < 400) return connect_error;
    *in_step = r.code != 421;
    return unexpected_reply(r);
  } catch (const ClientError& why) {
    return why;
  }
}

std::unique_ptr<DataStream> Connection::open_data(const std::string& line, bool* accepted) {
  check_usable();
  if (transfer_pending_) throw ClientError(ErrorKind::DataOpen, "");
  check_command(line);
  // A command that only reads (a listing, a download) goes with the PASV, in
  // one round trip: the server takes it once the PASV is answered and waits
  // for the data connection. One that writes waits for the PASV's answer: a
  // server whose PASV failed may take a STOR all the same, and empty the
  // file while it waits for a connection that never comes.
  const bool reads = line.starts_with("LIST") || line.starts_with("MLSD") || line.starts_with("NLST") ||
                     line.starts_with("RETR ");
  // Once the command went, a failure before its first reply leaves a reply
  // to come that the server may hold back for long (until a connection that
  // never comes times out): the control connection is given up.
  bool sent = false;
  auto give_up = [&](const ClientError& e) {
    if (sent && !broken_) broken_ = e;
    throw e;
  };
  // A port asked for ahead, just before, goes without a PASV of its own;
  // the command then goes while the data connection is made, as below.
  std::optional<Reply> ready = std::exchange(passive_ready_, std::nullopt);
  if (ready && std::chrono::steady_clock::now() - passive_ready_at_ > kPassiveKept) ready.reset();
  Reply pasv;
  if (ready) {
    pasv = std::move(*ready);
  } else if (reads) {
    send_lines({"PASV", line});
    sent = true;
    pasv = command_reply();
  } else {
    pasv = command("PASV");
  }
  if (pasv.code != 227) give_up(unexpected_reply(pasv));
  // The data connection goes to the control connection's peer: the host of
  // the reply is never used.
  sockaddr_storage addr = peer_;
  std::uint16_t port = 0;
  try {
    port = htons(passive_port(pasv.text));
  } catch (const ClientError& e) {
    give_up(e);
  }
  if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = port;
  } else {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = port;
  }
  auto ds = std::unique_ptr<DataStream>(new DataStream());
  ds->conn_ = this;
  // A command that writes goes while the data connection is being made: the
  // server waits for the connection before it answers (a round trip saved).
  try {
    ds->sock_ = Socket::connect(reinterpret_cast<const sockaddr*>(&addr), peer_len_, [&] {
      if (sent) return;
      send_line(line);
      sent = true;
    });
  } catch (const ClientError& e) {
    if (!sent) throw;
    bool in_step = false;
    ClientError why = data_failure(e, &in_step);
    if (in_step) throw why;
    give_up(why);
  }
  Reply pre = command_reply();
  if (pre.code != 125 && pre.code != 150) {
    // Some servers answer the closing of this data connection too, once
    // they took it in; at most a few such answers are looked for.
    stray_ends_ = std::min(stray_ends_ + 1, kMaxStrayEnds);
    throw unexpected_reply(pre);
  }
  if (accepted) *accepted = true;
  if (protect_data_ && tls_) {
    SSL* ssl = tls_->make_ssl();
    // Downloads may end without close_notify.
    SSL_set_options(ssl, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (tls_->session) SSL_set_session(ssl, tls_->session);
    ds->sock_->attach(ssl);
    std::optional<ClientError> error;
    try {
      if (auto failure = handshake(*ds->sock_)) error = ClientError(ErrorKind::Secure, *failure);
    } catch (const ClientError& e) {
      error = e;
    }
    if (error) {
      ds.reset();
      // The server ends the transfer with a reply of its own, which says
      // more than the handshake failure.
      Reply end = read_reply();
      if (end.code >= 400) throw unexpected_reply(end);
      throw *error;
    }
  }
  transfer_pending_ = true;
  return ds;
}

void Connection::complete_transfer() {
  transfer_pending_ = false;
  Reply r = read_reply();
  if (r.code != 226 && r.code != 250) throw unexpected_reply(r);
}

void Connection::abandon_transfer(const ClientError& why) {
  transfer_pending_ = false;
  if (!broken_) broken_ = why;
}

void Connection::retrieve_lines(const std::string& line,
                                const std::function<void(std::string_view)>& on_line) {
  auto ds = open_data(line);
  std::string pending;
  bool skipping = false;  // inside a line longer than kMaxListingLine
  std::size_t total = 0;
  auto emit = [&] {
    std::string_view l = pending;
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    on_line(l);
  };
  std::optional<ClientError> error;
  try {
    char buf[16384];
    for (;;) {
      std::size_t n = ds->read(buf, sizeof buf);
      if (n == 0) break;
      total += n;
      if (total > kMaxListingBytes) {
        throw connection_error("liste du dossier trop longue (plus de " +
                               std::to_string(kMaxListingBytes >> 20) + " Mio)");
      }
      std::string_view chunk(buf, n);
      while (!chunk.empty()) {
        auto nl = chunk.find('\n');
        auto take = chunk.substr(0, nl);
        if (!skipping) {
          if (pending.size() + take.size() > kMaxListingLine) {
            skipping = true;
            pending.clear();
          } else {
            pending.append(take);
          }
        }
        if (nl == std::string_view::npos) break;
        if (!skipping) emit();
        pending.clear();
        skipping = false;
        chunk.remove_prefix(nl + 1);
      }
    }
    if (!skipping && !pending.empty()) emit();
  } catch (const ClientError& e) {
    error = e;
  }
  ds.reset();
  if (error) {
    // Read the reply that ends the broken transfer, so that the next
    // command gets its own reply (none after a stall: the connection was
    // given up).
    transfer_pending_ = false;
    if (!broken_) read_reply();
    throw *error;
  }
  complete_transfer();
}

bool Connection::noop() {
  if (broken_) return false;
  try {
    return command("NOOP").code == 200;
  } catch (const std::exception&) {
    return false;
  }
}

void Connection::quit() {
  if (broken_) return;
  try {
    command("QUIT");
  } catch (const std::exception&) {
  }
  // The server closes its end after QUIT: nothing more goes out.
  if (!broken_) broken_ = connection_error(kServerClosedText);
}

}  // namespace tarnel::ftp
