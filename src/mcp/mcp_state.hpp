#pragma once
// The assistant server's state: the sessions that tokens open, and the port
// the server listens on.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apercu/emplacement.hpp"

namespace tarnel {

class App;

// What a session token opens.
struct McpSession {
  std::string root;   // the client's folder on the server, as given
  std::string label;  // the client's name
  Emplacement backend;  // Sftp or Ftp, with the connection id in `Sftps` or `Ftps`
};

// "sftp:{conn}" or "ftp:{conn}" (and "local"): the page's back-end id.
std::string backend_id(const Emplacement& place);

// Sends "qvl-changed" {backend, path} to every window.
void emit_qvl_changed(App& app, const McpSession& session, const std::string& path);

// The sessions by token. Tokens are compared in constant time: the map is
// keyed by the SHA-256 digest of the token, and a found entry is confirmed
// with a constant-time comparison of the whole token.
class McpSessions {
 public:
  void insert(const std::string& token, McpSession session);
  // A copy of the session of `token`, taken under the lock.
  std::optional<McpSession> find(const std::string& token) const;
  // The connections the sessions work on, one per session.
  std::vector<Emplacement> places() const;

 private:
  struct Entry {
    std::string token;
    McpSession session;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> by_digest_;
};

class Mcp {
 public:
  // Shared with the server thread and every request thread.
  std::shared_ptr<McpSessions> sessions = std::make_shared<McpSessions>();

  std::uint16_t port() const {
    std::lock_guard<std::mutex> lock(port_mutex_);
    return port_;
  }
  void set_port(std::uint16_t p) {
    std::lock_guard<std::mutex> lock(port_mutex_);
    port_ = p;
  }

 private:
  mutable std::mutex port_mutex_;
  std::uint16_t port_ = 0;  // 0 until the server is bound
};

}  // namespace tarnel
