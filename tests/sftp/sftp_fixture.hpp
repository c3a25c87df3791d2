#pragma once
// Shared pieces of the SFTP command tests: clients in the client list, short
// time limits, event counting.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>
#include <string>

#include "import/clients.hpp"
#include "lib/dispatch.hpp"
#include "peers.hpp"
#include "sftp/limits.hpp"
#include "test_support.hpp"

namespace tarnel::test {

// Adds (or replaces) a client in "clients.json".
inline void put_client(const std::string& id, const std::string& name, std::uint16_t port,
                       const std::string& user, std::optional<std::string> key_file,
                       const std::string& path = "", const std::string& protocol = "sftp",
                       const std::string& host = "127.0.0.1") {
  auto list = load_clients();
  std::erase_if(list, [&](const Client& c) { return c.id == id; });
  Client c;
  c.id = id;
  c.name = name;
  c.protocol = protocol;
  c.host = host;
  c.port = port;
  c.user = user;
  c.path = path;
  c.key_file = std::move(key_file);
  list.push_back(c);
  save_clients(list);
}

// Shorter limits for the life of the object.
class ShortLimits {
 public:
  explicit ShortLimits(int connect = 3000, int auth = 3000, int open = 3000, int request = 3000, int probe = 1000) {
    old_ = sftp::limits();
    sftp::Limits l = old_;
    l.connect = sftp::Millis(connect);
    l.auth_step = sftp::Millis(auth);
    l.sftp_open = sftp::Millis(open);
    l.request = sftp::Millis(request);
    l.probe = sftp::Millis(probe);
    sftp::set_limits(l);
  }
  ~ShortLimits() { sftp::set_limits(old_); }

 private:
  sftp::Limits old_;
};

// Limits changed by `change` for the life of the object.
class ChangedLimits {
 public:
  template <class F>
  explicit ChangedLimits(F&& change) : old_(sftp::limits()) {
    sftp::Limits l = old_;
    change(l);
    sftp::set_limits(l);
  }
  ~ChangedLimits() { sftp::set_limits(old_); }

 private:
  sftp::Limits old_;
};

// The "remote-status" states delivered so far, in order.
inline std::vector<std::string> statuses(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : h.shell.events) {
    if (name == "remote-status") out.push_back(Json::parse(payload)["state"].get<std::string>());
  }
  return out;
}

// Dispatches a command without waiting: its outcome fills in as the main loop
// is pumped.
inline std::shared_ptr<Outcome> start(Harness& h, const std::string& name, const Json& args) {
  struct Sink : ReplySink {
    std::shared_ptr<Outcome> out;
    void resolve(const std::string& json) override {
      out->done = out->ok = true;
      out->json = json;
    }
    void resolve_bytes(std::vector<std::uint8_t> b) override {
      out->done = out->ok = out->is_bytes = true;
      out->bytes = std::move(b);
    }
    void reject(const std::string& text) override {
      out->done = true;
      out->error = text;
    }
  };
  auto out = std::make_shared<Outcome>();
  auto sink = std::make_unique<Sink>();
  sink->out = out;
  dispatch_command(h.app, name, args, WindowRef{}, std::move(sink));
  return out;
}

inline Json conn_path(std::uint32_t conn, const std::string& path) {
  Json a = Json::object();
  a["conn"] = conn;
  a["path"] = path;
  return a;
}

// The arguments of a save (`sftp_write`), guarded by `expected` when given.
inline Json write_args(std::uint32_t conn, const std::string& path, const std::string& content,
                       std::optional<std::uint64_t> expected = std::nullopt) {
  Json a = conn_path(conn, path);
  a["content"] = content;
  a["encoding"] = "utf-8";
  a["expectedMtime"] = expected ? Json(*expected) : Json(nullptr);
  return a;
}

// The requests of `verbs` that the asyncssh server logged, in order; those
// of the program's short-lived names are left out: the empty file that
// learns the bits of new files and the one-entry folder that tells whether
// a file has other names (a ".part" name removed or listed, and what lies
// in such a folder).
inline std::vector<std::string> requests_logged(AsyncSshd& srv, const std::vector<std::string>& verbs) {
  std::vector<std::string> out;
  std::stringstream ss(srv.control("log"));
  for (std::string entry; std::getline(ss, entry, '|');) {
    const auto verb = entry.substr(0, entry.find(' '));
    if (std::find(verbs.begin(), verbs.end(), verb) == verbs.end()) continue;
    const bool probe = (verb == "REMOVE" || verb == "OPENDIR") && entry.find("/.tarnel-") != std::string::npos &&
                       entry.find(".part") != std::string::npos;
    if (!probe) out.push_back(entry);
  }
  return out;
}

// A client reached through the proxy, connected with the test key.
inline std::uint32_t connect_key(Harness& h, const std::string& id, std::uint16_t port, const std::string& user,
                                 const std::string& label = "Serveur") {
  put_client(id, label, port, user, KeySet::get().user_ed25519.string());
  Json a = Json::object();
  a["clientId"] = id;
  a["password"] = nullptr;
  // A connect that failed has been reported by ok(): no id (0) then, rather
  // than a null read as a number.
  const auto out = h.ok("sftp_connect", a);
  if (!out.is_object() || !out.contains("conn") || !out["conn"].is_number_unsigned()) return 0;
  return out["conn"].get<std::uint32_t>();
}

}  // namespace tarnel::test
