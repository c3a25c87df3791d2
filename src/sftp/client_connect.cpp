/*
 * Finds a client of the stored list by id, checks that it uses SFTP, completes its address from
 * the SSH configuration entry looked up by the client's host, and passes the resulting Target to
 * open_target. Callbacks over the stored keys and passwords go along with it. connect_routine
 * holds one routine for the whole process, connect_client at first, which callers can replace
 * through the returned reference.
 */
#include "sftp/client_connect.hpp"

#include <cstdlib>

#include "lib/command.hpp"
#include "sftp/sftps.hpp"

#include "import/clients.hpp"
#include "import/keys.hpp"
#include "import/passwords.hpp"
#include "import/ssh_config.hpp"

namespace tarnel::sftp {

std::string default_ssh_user() {
  if (const char* u = std::getenv("USER")) return u;
  if (const char* u = std::getenv("USERNAME")) return u;
  return "";
}

Target resolve_target(const ClientFields& client, const std::optional<ClientFields>& entry) {
  Target t;
  t.client_id = client.id;
  // The client's own user and key file win over the entry's, and the entry's over the defaults: a
  // client user "" with entry user "deploy" gives "deploy", and both empty give USER. The host is
  // the entry's whenever an entry exists; the port is always the client's.
  t.host = entry ? entry->host : client.host;
  t.port = client.port;
  if (!client.user.empty()) t.user = client.user;
  else if (entry && !entry->user.empty()) t.user = entry->user;
  else t.user = default_ssh_user();
  // With no key file on either side, keys stays empty.
  if (client.key_file) t.keys = {*client.key_file};
  else if (entry && entry->key_file) t.keys = {*entry->key_file};
  t.path = client.path;
  return t;
}

namespace {

ClientFields fields_of(const Client& c) {
  ClientFields f;
  f.id = c.id;
  f.name = c.name;
  f.protocol = c.protocol;
  f.host = c.host;
  f.port = c.port;
  f.user = c.user;
  f.path = c.path;
  f.key_file = c.key_file;
  return f;
}

std::optional<ClientFields> config_entry(const std::string& host) {
  if (auto c = ssh_config_lookup(host)) return fields_of(*c);
  return std::nullopt;
}

Credentials store_credentials() {
  Credentials c;
  c.stored_key = [](const std::string& id) { return key_secret_text(id); };
  c.saved_password = [](const std::string& id) { return client_password(id); };
  c.save_password = [](const std::string& id, const std::string& pw) {
    // A failed save is swallowed, so it never fails a connection that has already authenticated.
    try {
      set_client_password(id, pw);
    } catch (...) {
    }
  };
  return c;
}

}  // namespace

std::string client_label(const std::string& client_id) {
  for (const auto& c : load_clients()) {
    if (c.id == client_id) return c.name;
  }
  return "";
}

Opened connect_client(const std::string& client_id, const std::optional<std::string>& password,
                      bool save_password) {
  std::vector<Client> list;
  try {
    list = load_clients();
  } catch (const std::exception& e) {
    throw ConnectError(e.what());
  }
  const Client* client = nullptr;
  for (const auto& c : list) {
    if (c.id == client_id) {
      client = &c;
      break;
    }
  }
  if (!client) throw ConnectError("Client introuvable");
  if (client->protocol != "sftp") throw ConnectError("Ce client n'est pas en SFTP.");
  auto target = resolve_target(fields_of(*client), config_entry(client->host));
  target.password = password;
  target.save_given_password = save_password;
  return open_target(target, store_credentials());
}

ConnectRoutine& connect_routine() {
  static ConnectRoutine routine = connect_client;
  return routine;
}

}  // namespace tarnel::sftp
