#pragma once
// The FTP commands through the dispatcher: FTP clients in "clients.json",
// connections by client, and the server's command log in parts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ftp_peers.hpp"
#include "import/clients.hpp"
#include "test_support.hpp"

namespace tarnel::test {

// Adds (or replaces) an FTP client on 127.0.0.1, written as the file holds it.
inline void put_ftp_client(const std::string& id, std::uint16_t port, const std::string& ftp_tls,
                           const std::string& path = "/", const std::string& user = "bob") {
  auto list = load_clients();
  std::erase_if(list, [&](const Client& c) { return c.id == id; });
  Client c;
  c.id = id;
  c.name = "Serveur " + id;
  c.protocol = "ftp";
  c.host = "127.0.0.1";
  c.port = port;
  c.user = user;
  c.path = path;
  c.ftp_tls = ftp_tls;
  list.push_back(c);
  save_clients(list);
}

inline std::string stored_ftp_tls(const std::string& id) { return find_client(id).value().ftp_tls; }

// Connects with a typed password; answers the connection id.
inline std::uint32_t ftp_connect_ok(Harness& h, const std::string& id, const std::string& password = "pw-bob") {
  auto info = h.ok("ftp_connect", {{"clientId", id}, {"password", password}});
  return info["conn"].get<std::uint32_t>();
}

// The commands logged from index `from` on whose verb is one of `verbs`.
inline std::vector<std::string> logged(const Pyftpd& server, std::size_t from, const std::vector<std::string>& verbs) {
  auto all = server.commands();
  std::vector<std::string> out;
  for (std::size_t i = from; i < all.size(); ++i) {
    auto verb = all[i].substr(0, all[i].find(' '));
    if (std::find(verbs.begin(), verbs.end(), verb) != verbs.end()) out.push_back(all[i]);
  }
  return out;
}

}  // namespace tarnel::test
