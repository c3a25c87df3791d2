#include "import/clients.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "fs/data_files.hpp"
#include "ftp/cert_pins.hpp"
#include "import/passwords.hpp"
#include "lib/app.hpp"
#include "lib/clock.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "lib/unicode.hpp"

namespace tarnel {

namespace {

using strict_json::Field;

std::uint64_t now_ms() {
  auto ms = unix_time_ms();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace

const std::vector<Field>& client_fields() {
  static const std::vector<Field> fields = {
      {"id", Field::Type::Text, true},
      {"name", Field::Type::Text, true},
      {"group", Field::Type::Text, false},
      {"protocol", Field::Type::Text, false},
      {"host", Field::Type::Text, false},
      {"port", Field::Type::U16, true},
      {"user", Field::Type::Text, false},
      {"path", Field::Type::Text, false},
      {"key_file", Field::Type::NullableText, false},
      {"local_path", Field::Type::Text, false},
      {"source", Field::Type::Text, false},
      {"ftp_tls", Field::Type::Text, false},
  };
  return fields;
}

Json client_to_json(const Client& c) {
  Json o = Json::object();
  o["id"] = c.id;
  o["name"] = c.name;
  o["group"] = c.group;
  o["protocol"] = c.protocol;
  o["host"] = c.host;
  o["port"] = c.port;
  o["user"] = c.user;
  o["path"] = c.path;
  o["key_file"] = c.key_file ? Json(*c.key_file) : Json(nullptr);
  o["local_path"] = c.local_path;
  o["source"] = c.source;
  o["ftp_tls"] = c.ftp_tls;
  return o;
}

Client client_from_record(const Json& r) {
  Client c;
  c.id = r.at("id").get<std::string>();
  c.name = r.at("name").get<std::string>();
  c.group = r.at("group").get<std::string>();
  c.protocol = r.at("protocol").get<std::string>();
  c.host = r.at("host").get<std::string>();
  c.port = static_cast<std::uint16_t>(r.at("port").get<std::uint64_t>());
  c.user = r.at("user").get<std::string>();
  c.path = r.at("path").get<std::string>();
  if (!r.at("key_file").is_null()) c.key_file = r.at("key_file").get<std::string>();
  c.local_path = r.at("local_path").get<std::string>();
  c.source = r.at("source").get<std::string>();
  c.ftp_tls = r.at("ftp_tls").get<std::string>();
  return c;
}

Json clients_to_json(const std::vector<Client>& list) {
  Json a = Json::array();
  for (const auto& c : list) a.push_back(client_to_json(c));
  return a;
}

Client read_client_value(const Json& v) {
  try {
    // Command arguments come as objects only.
    return client_from_record(
        strict_json::read_record(strict_json::from_json(v), client_fields(), false));
  } catch (const strict_json::Error& e) {
    throw CommandError(e.what());
  }
}

std::vector<Client> parse_client_list(std::string_view text) {
  std::vector<Client> out;
  for (const auto& r : strict_json::read_record_list(text, client_fields())) {
    out.push_back(client_from_record(r));
  }
  return out;
}

std::string client_list_text(const std::vector<Client>& list) {
  return strict_json::pretty(clients_to_json(list));
}

namespace {

// The records of "clients.json", each an object of the twelve fields in
// their order; none without the file.
std::vector<Json> load_client_records() {
  auto path = data_file_path(kClientsFile);
  auto text = read_text_file(path);
  if (!text) return {};
  try {
    return strict_json::read_record_list(*text, client_fields());
  } catch (const strict_json::Error& e) {
    throw CommandError(e.what());
  }
}

}  // namespace

std::vector<Client> load_clients() {
  std::vector<Client> out;
  for (const auto& r : load_client_records()) out.push_back(client_from_record(r));
  return out;
}

Json load_client_values() {
  Json list = Json::array();
  for (auto& r : load_client_records()) list.push_back(std::move(r));
  return list;
}

void save_clients(const std::vector<Client>& list) {
  fs::replace_data_file(kClientsFile, client_list_text(list));
}

std::optional<Client> find_client(const std::string& id) {
  for (auto& c : load_clients()) {
    if (c.id == id) return c;
  }
  return std::nullopt;
}

bool compare_clients(const Client& a, const Client& b) {
  auto ga = unicode::lower(a.group);
  auto gb = unicode::lower(b.group);
  if (ga != gb) return ga < gb;  // std::string compares bytes as unsigned
  return unicode::lower(a.name) < unicode::lower(b.name);
}

void sort_clients(std::vector<Client>& list) {
  // The keys once per client rather than once per comparison.
  std::vector<std::pair<std::pair<std::string, std::string>, std::size_t>> keys;
  keys.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    keys.push_back({{unicode::lower(list[i].group), unicode::lower(list[i].name)}, i});
  }
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Client> sorted;
  sorted.reserve(list.size());
  for (const auto& k : keys) sorted.push_back(std::move(list[k.second]));
  list = std::move(sorted);
}

void save_client_ftp_tls(const std::string& id, const std::string& mode) {
  DataFileLock lock(kClientsFile);
  auto list = load_clients();
  for (auto& c : list) {
    if (c.id == id) {
      c.ftp_tls = mode;
      break;
    }
  }
  save_clients(list);
}

namespace {
// Setting the mode is a new choice (or a new consent to the certificate the
// server shows now): the certificate accepted before no longer counts.
// The pin goes first: a pin that cannot be dropped leaves the mode as it
// was, and a mode that cannot be saved after it only asks for the consent
// again.
void set_ftp_tls_choice(const std::string& id, const std::string& mode) {
  ftp::forget_cert_pin(id);
  save_client_ftp_tls(id, mode);
}
}  // namespace

std::pair<std::size_t, std::vector<Client>> merge_imported_clients(
    const std::vector<Client>& imported) {
  DataFileLock lock(kClientsFile);
  auto list = load_clients();
  // Where each id stands in the list: an import of thousands of clients
  // into a list of thousands looks each up at once.
  std::unordered_map<std::string, std::size_t> at;
  for (std::size_t i = 0; i < list.size(); ++i) at.emplace(list[i].id, i);
  for (const auto& in : imported) {
    auto found = at.find(in.id);
    if (found == at.end()) {
      at.emplace(in.id, list.size());
      list.push_back(in);
      continue;
    }
    Client& old = list[found->second];
    Client merged = in;
    if (merged.local_path.empty()) merged.local_path = old.local_path;
    if (merged.ftp_tls.empty()) merged.ftp_tls = old.ftp_tls;
    old = std::move(merged);
  }
  sort_clients(list);
  save_clients(list);
  return {imported.size(), list};
}

std::vector<Client> save_client(Client client, const std::optional<std::string>& password) {
  client.name = unicode::trim(client.name);
  client.host = unicode::trim(client.host);
  client.local_path = unicode::trim(client.local_path);
  if (client.name.empty()) throw CommandError("Le nom est obligatoire.");
  if (client.protocol.empty()) {
    if (client.local_path.empty()) {
      throw CommandError("Indiquez un dossier local, un serveur, ou les deux.");
    }
    client.host.clear();
  } else if (client.protocol == "ftp" || client.protocol == "sftp") {
    if (client.host.empty()) throw CommandError("L'hôte du serveur est obligatoire.");
  } else {
    throw CommandError("Protocole inconnu");
  }
  if (client.port == 0) client.port = client.protocol == "ftp" ? 21 : 22;

  // The list and the password are changed under the list's lock: a delete
  // of the same client by another copy cannot come between them and leave
  // a password that no client names.
  DataFileLock lock(kClientsFile);
  std::vector<Client> list = load_clients();
  if (client.id.empty()) {
    // An id from the clock, moved on until no client has it (a clock set
    // back, or two saves in one millisecond).
    std::set<std::string> taken;
    for (const auto& c : list) taken.insert(c.id);
    std::uint64_t ms = now_ms();
    while (taken.count("manuel:" + std::to_string(ms))) ++ms;
    client.id = "manuel:" + std::to_string(ms);
    client.source = "manuel";
  }
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Client& c) { return c.id == client.id; });
  if (it != list.end()) {
    if (it->ftp_tls != client.ftp_tls) ftp::forget_cert_pin(client.id);
    *it = client;
  } else {
    list.push_back(client);
  }
  sort_clients(list);
  save_clients(list);
  if (password) {
    if (password->empty()) {
      client_forget_password(client.id);
    } else {
      set_client_password(client.id, *password);
    }
  }
  return list;
}

// The commands that read or write the whole list run on the blocking pool
// (a list of tens of thousands of clients takes a second to read and check,
// which would hold the window's event loop), one at a time in the order
// sent: on the clients' queue.
void register_client_store_commands(CommandTable& t) {
  auto queued = [&t](Command cmd) { t.add(in_queue(kClientsQueue, std::move(cmd))); };

  t.add_record_reader("Client", [](const Json& v) -> std::optional<std::string> {
    try {
      strict_json::read_record(strict_json::from_json(v), client_fields(), false);
      return std::nullopt;
    } catch (const strict_json::Error& e) {
      return std::string(e.what());
    }
  });

  queued({"clients_list", {Param::shell("app")}, Shape::AsyncPool,
          [](Call&) -> Result { return load_client_values(); }});

  queued({"client_save",
          {Param::page("client", "Client"), Param::page("password", "?s"), Param::shell("app")},
          Shape::AsyncPool, [](Call& c) -> Result {
            Client client = read_client_value(c.args.raw(0));
            return clients_to_json(save_client(std::move(client), c.args.opt_text(1)));
          }});

  queued({"client_delete", {Param::page("clientId", "s"), Param::shell("app")}, Shape::AsyncPool,
          [](Call& c) -> Result {
            std::string id = c.args.text(0);
            DataFileLock lock(kClientsFile);
            std::vector<Client> list = load_clients();
            // A pin left behind would refuse a client imported again under
            // the same id: it goes before anything else, or nothing does.
            ftp::forget_cert_pin(id);
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const Client& x) { return x.id == id; }),
                       list.end());
            save_clients(list);
            client_forget_password(id);
            return clients_to_json(list);
          }});

  queued({"client_set_ftp_tls",
          {Param::page("clientId", "s"), Param::page("mode", "s"), Param::shell("app")},
          Shape::AsyncPool, [](Call& c) -> Result {
            std::string mode = c.args.text(1);
            if (mode != "" && mode != "aucun" && mode != "verifie" && mode != "sans-verif") {
              throw CommandError("Mode de chiffrement inconnu");
            }
            set_ftp_tls_choice(c.args.text(0), mode);
            return Json(nullptr);
          }});

  queued({"client_has_password", {Param::page("clientId", "s")}, Shape::AsyncPool,
          [](Call& c) -> Result { return Json(client_has_password(c.args.text(0))); }});

  queued({"client_forget_password", {Param::page("clientId", "s")}, Shape::AsyncPool,
          [](Call& c) -> Result {
            client_forget_password(c.args.text(0));
            return Json(nullptr);
          }});
}

}  // namespace tarnel
