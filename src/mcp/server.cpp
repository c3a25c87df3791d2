// The assistant server's HTTP side. The library parses requests and writes
// answers; the listening socket, the accept loop and the connection threads
// are ours, so every socket is close-on-exec from the start.
//
// Any local process can connect, so what a connection may hold is bounded
// before it has shown a token: the accept thread itself waits for the head
// of its first request (a few seconds from its first byte), and only a
// connection with a whole head gets a thread. A connection whose first
// request is refused ends with the answer. Kept-alive connections stay open
// longer than their answers announce. All connections together are capped:
// only when every place is taken does the oldest connection still waiting
// for its request give way, and it is answered 503 rather than dropped, as
// is a new connection that finds no place. The request bodies being read at
// once are capped too. Tool calls, the assistants' long work,
// run on a bounded pool below the rest of the program, so that hundreds of
// them waiting never starve the window, the terminals or the server's
// short requests.
#include "mcp/server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app.hpp"
#include "lib/os_error.hpp"
#include "lib/runtime.hpp"
#include "lib/setting.hpp"
#include "platform/open_files.hpp"
#include "platform/thread_priority.hpp"
#include "mcp/tools.hpp"
#include "mcp/wire.hpp"

namespace tarnel {

namespace mcp {

namespace {

constexpr const char* kProtocolVersion = "2025-06-18";

// The protocol versions this server speaks: a client asking for one of them
// gets it, any other the server's own.
bool spoken_version(const Json* asked) {
  if (!asked || !asked->is_string()) return false;
  const auto& v = asked->get_ref<const std::string&>();
  return v == "2024-11-05" || v == "2025-03-26" || v == kProtocolVersion;
}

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

// Tool calls at once. They mostly wait on the server of the client; more of
// them would only queue behind each other in its connection.
constexpr std::size_t kToolWorkers = 16;

// The workers run below the rest of the program, so that the window,
// terminals, transfers and the server's short requests go first when the
// processors are all busy.
ThreadPool& tool_pool() {
  static auto* pool = new ThreadPool("assistant-tools", kToolWorkers);
  return *pool;
}

void lower_priority_for_tools() {
  constexpr int kToolNiceSteps = 5;
  static thread_local bool lowered = false;
  if (lowered) return;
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
    r["protocolVersion"] = spoken_version(version) ? *version : Json(kProtocolVersion);
    r["serverInfo"] = Json{{"name", "tarnel"}, {"version", "1.1.3"}};
    response["result"] = std::move(r);
  } else if (method == "tools/list") {
    response["result"] = Json{{"tools", mcp_tool_catalogue()}};
  } else if (method == "tools/call") {
    const Json* n = member(params, "name");
    std::string name = n && n->is_string() ? n->get<std::string>() : std::string();
    const Json* a = member(params, "arguments");
    Json args = a ? *a : Json::object();
    auto outcome = tool_pool().run([&] {
      lower_priority_for_tools();
      return mcp_tool_call(app, session, name, args);
    });
    response["result"] = tool_result(std::move(outcome));
  } else if (method == "ping") {
    response["result"] = Json::object();
  } else {
    response["error"] = Json{{"code", -32601}, {"message", "Méthode inconnue : " + method}};
  }
  return {200, std::move(response)};
}

namespace {

Setting<Waits> g_waits;

}  // namespace

Waits waits() { return g_waits.get(); }

void set_waits(const Waits& w) { g_waits.set(w); }

namespace {

using Clock = std::chrono::steady_clock;

// A request head is no longer than this (its time: Waits::head).
constexpr std::size_t kMaxHead = 64 * 1024;
// How long the oldest connection whose first request head has not arrived
// yet is kept, once every place is taken, before a new connection may take
// its place. Waiting connections hold a descriptor and no thread, and share
// the places of all connections: hundreds of assistants connecting at once,
// each sending its request when its process gets a processor, all wait for
// theirs as long as places remain.
constexpr auto kWaitingGrace = std::chrono::seconds(1);
// All connections at once, when the open-files limit leaves room for them
// (half of it at most). An assistant's HTTP client keeps a pool of
// connections that grows past its requests in flight (a new request may
// go out before the connection of the last answer is free again): 300
// assistants have held close to 500 at once.
constexpr std::size_t kMaxConnections = 1024;
constexpr std::size_t kMinConnections = 64;
// A connection turned away is answered 503 and then read until its client
// closes it, this long at most, so that a request still on its way does not
// meet a closed socket, whose reset would make the client lose the answer.
// Beyond this many at once, they are closed after the answer.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kMaxLingering = 64;
// Request bodies being read or served at once (how long a request waits for
// room among them: Waits::body).
constexpr std::size_t kBodiesAtOnce = 2 * kMaxBody;

bool wait_for(int fd, short events, time_t ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(ms));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

// Where the head of a request ends in `bytes` (after its blank line), or
// npos while it has not all arrived.
std::size_t head_end(std::string_view bytes) {
  auto crlf = bytes.find("\r\n\r\n");
  auto lf = bytes.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  return std::min(crlf == std::string_view::npos ? crlf : crlf + 4, lf == std::string_view::npos ? lf : lf + 2);
}

int millis_until(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void address_of(const sockaddr_in& a, std::string& ip, int& port) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  ip = text;
  port = ntohs(a.sin_port);
}

// One accepted connection as the library's stream, with a read buffer that
// starts with what the accept thread read (the library reads request lines
// byte by byte).
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string first, time_t read_ms, time_t write_ms)
      : fd_(fd), read_ms_(read_ms), write_ms_(write_ms), in_(std::move(first)) {}

  bool buffered() const { return off_ < in_.size(); }
  bool is_readable() const override { return buffered() || wait_for(fd_, POLLIN, read_ms_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_ms_); }

  // Reads until a whole request head is buffered; false when the peer
  // closes, the head grows past the limit or the deadline passes first.
  bool fill_head(Clock::time_point deadline) {
    if (off_ > 0) {
      in_.erase(0, off_);
      off_ = 0;
    }
    while (head_end(in_) == std::string::npos) {
      if (in_.size() >= kMaxHead) return false;
      int left = millis_until(deadline);
      if (left <= 0 || !wait_for(fd_, POLLIN, left)) return false;
      char chunk[kChunk];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      in_.append(chunk, static_cast<size_t>(n));
    }
    return true;
  }

  ssize_t read(char* ptr, size_t size) override {
    // Whatever was written goes out before waiting for the peer, which may
    // be waiting for it (an interim "100 Continue").
    if (!flush()) return -1;
    if (off_ < in_.size()) {
      size_t n = std::min(size, in_.size() - off_);
      std::memcpy(ptr, in_.data() + off_, n);
      off_ += n;
      if (off_ == in_.size()) {
        in_.clear();
        off_ = 0;
      }
      return static_cast<ssize_t>(n);
    }
    if (size >= kChunk) return receive(ptr, size);
    char chunk[kChunk];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n <= 0) return n;
    in_.assign(chunk, static_cast<size_t>(n));
    off_ = 0;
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
  static constexpr size_t kChunk = 4096;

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
  std::string in_;
  size_t off_ = 0;
  std::string out_;
  mutable std::optional<Address> remote_, local_;
};

// The bytes of the request bodies held at once, shared by all connections.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}

  // Takes `n` bytes, waiting until the deadline for others to give theirs
  // back; false when the deadline passes first.
  bool take(std::size_t n, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!cv_.wait_until(lock, deadline, [&] { return used_ + n <= total_; })) return false;
    used_ += n;
    return true;
  }
  void give(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      used_ -= n;
    }
    cv_.notify_all();
  }

 private:
  const std::size_t total_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t used_ = 0;
};

// One request's share of the budget, given back when the request ends.
class BodyShare {
 public:
  BodyShare(BodyBudget& budget, std::chrono::milliseconds wait) : budget_(budget), deadline_(Clock::now() + wait) {}
  ~BodyShare() {
    if (held_ > 0) budget_.give(held_);
  }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Makes sure `n` bytes are held in all.
  bool hold(std::size_t n) {
    if (n <= held_) return true;
    if (!budget_.take(n - held_, deadline_)) return false;
    held_ = n;
    return true;
  }

 private:
  BodyBudget& budget_;
  Clock::time_point deadline_;
  std::size_t held_ = 0;
};

// Set by a handler that leaves unread bytes on its connection: the
// connection ends after the answer. One thread serves one connection.
thread_local bool t_close_after = false;
// Set once a request of the connection has shown a known token.
thread_local bool t_trusted = false;

class McpHttp : public httplib::Server {
 public:
  McpHttp(App& app, std::shared_ptr<McpSessions> sessions, std::uint16_t port)
      : app_(app), sessions_(std::move(sessions)), port_text_(std::to_string(port)) {
    set_keep_alive_max_count(1000);
    set_keep_alive_timeout(waits_.idle_announced.count());
    set_payload_max_length(kMaxBody);
    set_read_timeout(waits_.body_pause);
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
      BodyShare share(bodies_, waits_.body);
      if (has_body(req)) {
        bool over = false, crowded = false;
        // An announced length is held whole before the first byte is read,
        // so that requests never each hold part of what they need.
        if (has_length) {
          auto announced = std::min<std::size_t>(req.get_header_value<std::uint64_t>("Content-Length"), kMaxBody);
          crowded = !share.hold(announced);
        }
        bool read = !crowded && reader([&](const char* data, size_t n) {
          if (body.size() + n > kMaxBody) {
            over = true;
            return false;
          }
          if (!share.hold(body.size() + n)) {
            crowded = true;
            return false;
          }
          body.append(data, n);
          return true;
        });
        if (crowded) {
          // Too many bodies at once: the client may try again later.
          t_close_after = true;
          return reply(res, 503);
        }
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

  // Connections served by a thread of their own.
  std::size_t serving() const { return serving_.load(); }

  // Serves a connection whose first request head is in `first`, then its
  // later requests while it is kept alive. Takes the descriptor over.
  void serve(int fd, std::string first) {
    struct Leave {
      std::atomic<std::size_t>& n;
      ~Leave() { --n; }
    } leave{serving_};
    t_trusted = false;
    ConnectionStream strm(fd, std::move(first), read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000,
                          write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
      if (count != keep_alive_max_count_) {
        if (!strm.buffered() && !wait_for(fd, POLLIN, waits_.idle_kept.count())) break;
        if (!strm.fill_head(Clock::now() + waits_.head)) break;
      }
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
      // A connection that has not shown a token gets no second request.
      if (!strm.flush() || !ok || closed || t_close_after || !t_trusted) break;
    }
    strm.flush();
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  // Counts a connection that is about to be served, and takes it back when
  // its thread could not start.
  void begin_serving() { ++serving_; }
  void end_serving() { --serving_; }

  const Waits& waits() const { return waits_; }

 private:
  // Steps before the body: the token, then where the request comes from.
  // Returns the status of a refusal, or nothing with the session copied.
  std::optional<int> gate(const httplib::Request& req, McpSession* out = nullptr) const {
    if (!req.has_header("Authorization")) return refuse(401);
    std::string token = req.get_header_value("Authorization", 0);
    static const std::string prefix = "Bearer ";
    while (token.compare(0, prefix.size(), prefix) == 0) token.erase(0, prefix.size());
    auto session = sessions_->find(token);
    if (!session) return refuse(401);
    if (req.has_header("Origin")) {
      auto origin = req.get_header_value("Origin", 0);
      if (origin != "http://127.0.0.1:" + port_text_ && origin != "http://localhost:" + port_text_) return refuse(403);
    }
    auto host = req.get_header_value("Host", 0);
    if (host != "127.0.0.1:" + port_text_ && host != "localhost:" + port_text_) return refuse(403);
    t_trusted = true;
    if (out) *out = std::move(*session);
    return std::nullopt;
  }

  // A refusal on a connection that never showed a token ends it.
  static int refuse(int status) {
    if (!t_trusted) t_close_after = true;
    return status;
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
  const Waits waits_ = mcp::waits();
  std::atomic<std::size_t> serving_{0};
  BodyBudget bodies_{kBodiesAtOnce};
};

bool loopback_peer(const sockaddr_in& a) { return (ntohl(a.sin_addr.s_addr) >> 24) == 127; }

// A connection whose first request head is still arriving, held by the
// accept thread without a thread of its own.
struct Waiting {
  int fd;
  Clock::time_point since;
  std::string head;
  Clock::time_point first_byte{};
};

// When a waiting connection is closed if its head has not all come.
Clock::time_point head_deadline(const Waiting& w, const Waits& waits) {
  return w.head.empty() ? w.since + waits.silent : w.first_byte + waits.head;
}

// The most connections at once: the cap, within half the open-files limit.
std::size_t connection_cap() {
  auto limit = platform::open_files_limit();
  if (limit == 0) return kMaxConnections;
  return std::clamp<std::size_t>(limit / 2, kMinConnections, kMaxConnections);
}

// A connection turned away, answered and closed for writing, read until its
// client closes it or its time is up.
struct Lingering {
  int fd;
  Clock::time_point until;
};

// Reads and drops what has arrived; true when the client has closed its
// side or the connection failed.
bool drain(int fd) {
  char chunk[4096];
  for (int round = 0; round < 16; ++round) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) return true;
  }
  return false;
}

// Turns a connection away with a 503 that tells the client to close: the
// server has no place for it. Its request, whole, in part or still to
// come, is read and dropped.
void turn_away(int fd, std::deque<Lingering>& lingering) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "Content-Length: 0\r\n\r\n";
  bool closed = drain(fd);
  ssize_t n;
  do {
    n = ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (closed || n != static_cast<ssize_t>(kBusy.size()) || lingering.size() >= kMaxLingering) {
    ::close(fd);
    return;
  }
  ::shutdown(fd, SHUT_WR);
  lingering.push_back(Lingering{fd, Clock::now() + kLingerTime});
}

// Hands a connection whose first head has arrived to a thread of its own.
void hand_over(const std::shared_ptr<McpHttp>& server, Waiting&& w) {
  // The library writes the status line and headers apart from the body:
  // without this, each answer would wait for the client's delayed ACK.
  int one = 1;
  ::setsockopt(w.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  server->begin_serving();
  try {
    std::thread([server, fd = w.fd, head = std::move(w.head)]() mutable { server->serve(fd, std::move(head)); })
        .detach();
  } catch (const std::system_error&) {
    server->end_serving();
    ::close(w.fd);
  }
}

// Reads what has arrived of a waiting connection's head. Answers true when
// the connection is done waiting: handed over, or closed.
bool read_head(const std::shared_ptr<McpHttp>& server, Waiting& w) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(w.fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) break;
    if (w.head.empty()) w.first_byte = Clock::now();
    w.head.append(chunk, static_cast<size_t>(n));
    if (head_end(w.head) != std::string::npos) {
      hand_over(server, std::move(w));
      return true;
    }
    if (w.head.size() >= kMaxHead) break;
  }
  ::close(w.fd);
  return true;
}

// The server thread: accepts connections and holds each until the head of
// its first request has arrived. Never ends while the program runs, its
// listener being never closed.
void mcp_accept_loop(std::shared_ptr<McpHttp> server, int listener) {
  const std::size_t first_cap = connection_cap();
  // Connections are taken as long as any wait, and no longer.
  ::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK);
  std::deque<Waiting> waiting;  // oldest first
  std::deque<Lingering> lingering;  // oldest first
  std::vector<pollfd> fds;
  Clock::time_point resume_accepting{};
  for (;;) {
    auto now = Clock::now();
    // A limit lowered since the start lowers the cap.
    const std::size_t cap = std::min(first_cap, connection_cap());
    // Heads that did not arrive in time: the connection ends.
    Clock::time_point wake = Clock::time_point::max();
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto deadline = head_deadline(*it, server->waits());
      if (deadline <= now) {
        ::close(it->fd);
        it = waiting.erase(it);
      } else {
        wake = std::min(wake, deadline);
        ++it;
      }
    }
    while (!lingering.empty() && lingering.front().until <= now) {
      ::close(lingering.front().fd);
      lingering.pop_front();
    }
    if (!lingering.empty()) wake = std::min(wake, lingering.front().until);
    // With every place taken and the oldest waiting connection arrived a
    // moment ago, new ones wait in the system's queue, holding nothing of
    // the program's; with every place taken by served connections, a new
    // one is turned away at once.
    auto full = [&] { return server->serving() + waiting.size() >= cap; };
    auto room = [&](Clock::time_point at) {
      return !full() || waiting.empty() || at - waiting.front().since >= kWaitingGrace;
    };
    bool accepting = now >= resume_accepting && room(now);
    fds.assign(1, pollfd{listener, static_cast<short>(accepting ? POLLIN : 0), 0});
    for (const auto& w : waiting) fds.push_back(pollfd{w.fd, POLLIN, 0});
    for (const auto& l : lingering) fds.push_back(pollfd{l.fd, POLLIN, 0});
    if (now < resume_accepting) wake = std::min(wake, resume_accepting);
    if (!room(now)) wake = std::min(wake, waiting.front().since + kWaitingGrace);
    int timeout = wake == Clock::time_point::max() ? -1 : millis_until(wake) + 1;
    int r = ::poll(fds.data(), fds.size(), timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLNVAL) return;  // the listener itself is gone

    // Waiting and lingering connections first, while their indices match.
    const std::size_t waited = waiting.size();
    std::deque<Lingering> lingers;
    for (std::size_t i = 0; i < lingering.size(); ++i) {
      const auto& l = lingering[i];
      if (fds[1 + waited + i].revents != 0 && drain(l.fd)) {
        ::close(l.fd);
      } else {
        lingers.push_back(l);
      }
    }
    lingering.swap(lingers);
    std::deque<Waiting> still;
    for (std::size_t i = 0; i < waited; ++i) {
      if (fds[i + 1].revents == 0 || !read_head(server, waiting[i])) still.push_back(std::move(waiting[i]));
    }
    waiting.swap(still);

    if (!(fds[0].revents & POLLIN)) continue;
    for (int round = 0; round < 64 && room(Clock::now()); ++round) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EBADF || errno == EINVAL || errno == ENOTSOCK) return;
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: let other connections end before accepting more.
          resume_accepting = Clock::now() + std::chrono::milliseconds(100);
        }
        break;
      }
      if (!loopback_peer(peer)) {
        ::close(fd);
        continue;
      }
      if (full()) {
        if (waiting.empty() || Clock::now() - waiting.front().since < kWaitingGrace) {
          // Every place is held by a served connection: no thread, no wait.
          turn_away(fd, lingering);
          continue;
        }
        // The oldest connection still without a whole request after its
        // grace makes room: a client that sends its request at once is never
        // shut out by ones that do not.
        turn_away(waiting.front().fd, lingering);
        waiting.pop_front();
      }
      waiting.push_back(Waiting{fd, Clock::now(), {}});
      // Its request is often there already.
      if (read_head(server, waiting.back())) waiting.pop_back();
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
  // Tool workers run at a lower priority; threads they start must not
  // inherit it.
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
