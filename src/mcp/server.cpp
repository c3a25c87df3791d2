// The assistant server's HTTP side. The library parses requests and writes
// answers; the listening socket, the accept loop and one thread per
// connection are ours, so every socket is close-on-exec from the start and a
// long tool call never waits for a pool thread.
#include "mcp/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app.hpp"
#include "lib/os_error.hpp"
#include "platform/thread_priority.hpp"
#include "mcp/tools.hpp"
#include "mcp/wire.hpp"

namespace tarnel {

namespace mcp {

namespace {

constexpr const char* kProtocolVersion = "2025-06-18";

std::string instructions(const McpSession& s) {
  return "Les fichiers de « " + s.label + " » sont sur un serveur distant, dans " + s.root +
         ". Ils ne sont pas sur le disque local : utilise uniquement les outils de ce serveur MCP. Les chemins "
         "sont relatifs à ce dossier. Pour un fichier existant, préfère `modifier` (remplacement exact) à `ecrire`.";
}

const Json* member(const Json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

Json tool_result(ToolOutcome outcome) {
  Json item = Json::object();
  item["text"] = std::move(outcome.text);
  item["type"] = "text";
  Json r = Json::object();
  r["content"] = Json::array({std::move(item)});
  r["isError"] = !outcome.ok;
  return r;
}

// Set on the server's connection threads.
thread_local bool t_connection_thread = false;

// Tool calls are the assistants' long work: the connection thread that
// makes one runs below the rest of the program from then on, so the
// window, terminals, transfers and the server's short requests (ping,
// initialize, tools/list on connections of their own) go first when the
// processors are all busy. The lower priority stays with the connection.
void lower_priority_for_tools() {
  constexpr int kToolNiceSteps = 5;
  static thread_local bool lowered = false;
  if (!t_connection_thread || lowered) return;
  lowered = true;
  platform::lower_thread_priority(kToolNiceSteps);
}

}  // namespace

HttpAnswer answer_rpc(App& app, const McpSession& session, const std::string& body) {
  auto value = parse_body(body);
  if (!value) return {400, std::nullopt};
  const Json* id = member(*value, "id");
  if (!id) return {202, std::nullopt};
  const Json* m = member(*value, "method");
  std::string method = m && m->is_string() ? m->get<std::string>() : std::string();
  const Json* p = member(*value, "params");
  Json params = p ? *p : Json::object();

  Json response = Json::object();
  response["id"] = *id;
  response["jsonrpc"] = "2.0";
  if (method == "initialize") {
    const Json* version = member(params, "protocolVersion");
    Json r = Json::object();
    r["capabilities"] = Json{{"tools", Json{{"listChanged", false}}}};
    r["instructions"] = instructions(session);
    r["protocolVersion"] = version && version->is_string() ? *version : Json(kProtocolVersion);
    r["serverInfo"] = Json{{"name", "tarnel"}, {"version", "1.1.3"}};
    response["result"] = std::move(r);
  } else if (method == "tools/list") {
    response["result"] = Json{{"tools", mcp_tool_catalogue()}};
  } else if (method == "tools/call") {
    const Json* n = member(params, "name");
    std::string name = n && n->is_string() ? n->get<std::string>() : std::string();
    const Json* a = member(params, "arguments");
    Json args = a ? *a : Json::object();
    lower_priority_for_tools();
    response["result"] = tool_result(mcp_tool_call(app, session, name, args));
  } else if (method == "ping") {
    response["result"] = Json::object();
  } else {
    response["error"] = Json{{"code", -32601}, {"message", "Méthode inconnue : " + method}};
  }
  return {200, std::move(response)};
}

namespace {

bool wait_for(int fd, short events, time_t ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

void address_of(const sockaddr_in& a, std::string& ip, int& port) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(a.sin_port);
}

// One accepted connection as the library's stream, with a small read buffer
// (the library reads request lines byte by byte).
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, time_t read_ms, time_t write_ms) : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool buffered() const { return off_ < len_; }
  bool is_readable() const override { return buffered() || wait_for(fd_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    // Whatever was written goes out before waiting for the peer, which may
    // be waiting for it (an interim "100 Continue").
    if (!flush()) return -1;
    if (off_ < len_) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_ + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (size >= sizeof buf_) return receive(ptr, size);
    ssize_t n = receive(buf_, sizeof buf_);
    if (n <= 0) return n;
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return read(ptr, size);
  }

  // Small writes are gathered and sent together: the library writes an
  // answer's status line and headers apart from its body, and one segment
  // per answer spares a system call and a wake-up of the client for each.
  ssize_t write(const char* ptr, size_t size) override {
    if (out_.size() + size <= kGather) {
      out_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    if (!flush() || !send_all(ptr, size)) return -1;
    return static_cast<ssize_t>(size);
  }

  // Sends what was gathered; false when the connection failed.
  bool flush() {
    bool ok = send_all(out_.data(), out_.size());
    out_.clear();
    return ok;
  }

  // The library asks both ends' addresses for every request; they do not
  // change while the connection lasts.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_) remote_ = address(::getpeername);
    ip = remote_->first;
    port = remote_->second;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) local_ = address(::getsockname);
    ip = local_->first;
    port = local_->second;
  }
  socket_t socket() const override { return fd_; }

 private:
  static constexpr size_t kGather = 64 * 1024;

  bool send_all(const char* ptr, size_t size) {
    while (size > 0) {
      // Waits for room only when the socket has none, within the limit.
      ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!is_writable()) return false;
        continue;
      }
      if (n <= 0) return false;
      ptr += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }

  using Address = std::pair<std::string, int>;

  Address address(int (*query)(int, sockaddr*, socklen_t*)) const {
    Address out{"", 0};
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (query(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) address_of(a, out.first, out.second);
    return out;
  }

  // Reads what has arrived, waiting within the read limit only when
  // nothing has.
  ssize_t receive(char* ptr, size_t size) {
    for (;;) {
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      if (!wait_for(fd_, POLLIN, read_ms_)) return -1;
    }
  }

  int fd_;
  time_t read_ms_, write_ms_;
  char buf_[4096];
  size_t off_ = 0, len_ = 0;
  std::string out_;
  mutable std::optional<Address> remote_, local_;
};

// Set by a handler that leaves unread bytes on its connection: the
// connection ends after the answer. One thread serves one connection.
thread_local bool t_close_after = false;

class McpHttp : public httplib::Server {
 public:
  McpHttp(App& app, std::shared_ptr<McpSessions> sessions, std::uint16_t port)
      : app_(app), sessions_(std::move(sessions)), port_text_(std::to_string(port)) {
    set_keep_alive_max_count(1000);
    set_payload_max_length(kMaxBody);
    set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST") return HandlerResponse::Unhandled;
      // A body is never read here: it would be taken for the next request.
      if (has_body(req)) t_close_after = true;
      if (auto denied = gate(req)) {
        reply(res, *denied);
      } else {
        reply(res, req.method == "GET" ? 405 : 200);
      }
      return HandlerResponse::Handled;
    });
    Post(".*", [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      McpSession session;
      if (auto denied = gate(req, &session)) {
        if (has_body(req)) t_close_after = true;
        return reply(res, *denied);
      }
      std::string body;
      bool has_length = req.has_header("Content-Length");
      if (has_body(req)) {
        bool over = false;
        bool read = reader([&](const char* data, size_t n) {
          if (body.size() + n > kMaxBody) {
            over = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
        if (!read || over) {
          // A body over the limit that the library did not skip whole is
          // still on the connection.
          if (over || !has_length) t_close_after = true;
          return reply(res, 400);
        }
      }
      auto answer = answer_rpc(app_, session, body);
      reply(res, answer.status, std::move(answer.body));
    });
    // A handler that fails outright (out of memory) answers 500, without
    // the library's header carrying the exception's text.
    set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      res.status = 500;
    });
    // Answers the library makes itself (malformed requests, bodies over the
    // limit) carry the same content type; an oversized body is a bad request.
    set_error_handler(HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
      if (res.status == 413) res.status = 400;
      if (!res.has_header("Content-Type")) res.set_header("Content-Type", "application/json");
      return HandlerResponse::Unhandled;
    }));
  }

  // Without a length or chunks an HTTP/1.1 request has no body.
  static bool has_body(const httplib::Request& req) {
    return (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
           req.has_header("Transfer-Encoding");
  }

  void serve(int fd) {
    t_connection_thread = true;
    ConnectionStream strm(fd, read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000,
                          write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
      if (!strm.buffered() && !wait_for(fd, POLLIN, keep_alive_timeout_sec_ * 1000)) break;
      bool closed = false;
      t_close_after = false;
      bool ok = process_request(strm, count == 1, closed, [](httplib::Request& req) {
        // Answers go uncompressed: compressing a 20 MiB file costs more
        // than sending it over loopback.
        req.headers.erase("Accept-Encoding");
        // A body is read as text whatever type it claims; the library would
        // take a multipart one apart.
        req.headers.erase("Content-Type");
      });
      if (!strm.flush() || !ok || closed || t_close_after) break;
    }
    strm.flush();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

 private:
  // Steps before the body: the token, then where the request comes from.
  // Returns the status of a refusal, or nothing with the session copied.
  std::optional<int> gate(const httplib::Request& req, McpSession* out = nullptr) const {
    if (!req.has_header("Authorization")) return 401;
    std::string token = req.get_header_value("Authorization", 0);
    static const std::string prefix = "Bearer ";
    while (token.compare(0, prefix.size(), prefix) == 0) token.erase(0, prefix.size());
    auto session = sessions_->find(token);
    if (!session) return 401;
    if (req.has_header("Origin")) {
      auto origin = req.get_header_value("Origin", 0);
      if (origin != "http://127.0.0.1:" + port_text_ && origin != "http://localhost:" + port_text_) return 403;
    }
    auto host = req.get_header_value("Host", 0);
    if (host != "127.0.0.1:" + port_text_ && host != "localhost:" + port_text_) return 403;
    if (out) *out = std::move(*session);
    return std::nullopt;
  }

  // mcp_json_reply: the status, the compact body when there is one, and the
  // JSON content type on every answer.
  static void reply(httplib::Response& res, int status, std::optional<Json> body = std::nullopt) {
    res.status = status;
    if (t_close_after) res.set_header("Connection", "close");
    if (body) {
      res.set_content(wire_text(std::move(*body)), "application/json");
    } else {
      res.set_header("Content-Type", "application/json");
    }
  }

  App& app_;
  std::shared_ptr<McpSessions> sessions_;
  std::string port_text_;
};

bool loopback_peer(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// The server thread: takes connections one at a time and gives each a
// detached thread of its own. Never ends while the program runs, its
// listener being never closed.
void mcp_accept_loop(std::shared_ptr<McpHttp> server, int listener) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // The listener itself is gone: no request can come any more.
      if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: let other connections end before accepting more.
        wait_for(listener, 0, 100);
      }
      continue;
    }
    if (!loopback_peer(peer)) {
      ::close(fd);
      continue;
    }
    // The library writes the status line and headers apart from the body:
    // without this, each answer would wait for the client's delayed ACK.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
      std::thread([server, fd] { server->serve(fd); }).detach();
    } catch (const std::system_error&) {
      ::close(fd);
    }
  }
}

}  // namespace

}  // namespace mcp

std::optional<std::string> mcp_server_start(App& app) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error_text(errno);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    int err = errno;
    ::close(fd);
    return os_error_text(err);
  }
  std::uint16_t port = ntohs(a.sin_port);
  auto& state = app.state<Mcp>();
  state.set_port(port);
  std::fprintf(stderr, "Serveur MCP : http://127.0.0.1:%u/mcp\n", static_cast<unsigned>(port));
  // Connection threads lower their priority once they run tool calls;
  // threads they start must not inherit it.
  platform::keep_program_priority();
  auto server = std::make_shared<mcp::McpHttp>(app, state.sessions, port);
  try {
    std::thread(mcp::mcp_accept_loop, std::move(server), fd).detach();
  } catch (const std::system_error& e) {
    ::close(fd);
    state.set_port(0);
    return std::string(e.what());
  }
  return std::nullopt;
}

}  // namespace tarnel
