#pragma once
// The client list: the `Client` record, its data file "clients.json" and the
// operations other areas use (load, look up, save the FTP mode, merge an
// import).
//
// Every operation reads the file anew; each change is one load-change-write
// under the file's lock, written atomically (lib/data_file.hpp).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/json.hpp"
#include "lib/strict_json.hpp"

namespace tarnel {

class CommandTable;

struct Client {
  std::string id;
  std::string name;
  std::string group;
  std::string protocol;  // "sftp", "ftp", or empty for a local folder only
  std::string host;
  std::uint16_t port = 0;
  std::string user;
  std::string path;
  std::optional<std::string> key_file;  // "trousseau:{key id}", a file path, or none
  std::string local_path;
  std::string source;
  std::string ftp_tls;  // "", "aucun", "verifie", "sans-verif"

  bool operator==(const Client&) const = default;
};

inline constexpr const char* kClientsFile = "clients.json";
// The serial queue of the commands that read or change the client list or
// the clients' passwords: run in the order the page sent them, a delete
// sent after a save leaves neither the client nor its password.
inline constexpr const char* kClientsQueue = "clients";
// The prefix of a `key_file` that names a key of the key store.
inline constexpr const char* kKeyStorePrefix = "trousseau:";

// The twelve fields in their order, as the strict reader takes them.
const std::vector<strict_json::Field>& client_fields();

Json client_to_json(const Client& c);
Client client_from_record(const Json& record);  // a record read by the strict reader
Json clients_to_json(const std::vector<Client>& list);

// Reads a `Client` from an already parsed value (the command argument).
// Throws CommandError with the reader's message (no position).
Client read_client_value(const Json& v);
// Reads a text holding a JSON array of clients. Throws strict_json::Error
// (its message ends with the line and column).
std::vector<Client> parse_client_list(std::string_view text);
// The text of a list as the data file holds it.
std::string client_list_text(const std::vector<Client>& list);

// The list from "clients.json" in file order; no file gives the empty list.
// Throws CommandError.
std::vector<Client> load_clients();
// The same list as the values `clients_to_json` gives, read straight from
// the records of the file (a list of thousands answered without making
// each client and its value again).
Json load_client_values();
// Writes the whole list. Throws CommandError.
void save_clients(const std::vector<Client>& list);
// The client of that id, or none. Throws CommandError when the list cannot be
// read.
std::optional<Client> find_client(const std::string& id);

// The client order: group, then name, both lower-cased, byte-wise.
bool compare_clients(const Client& a, const Client& b);
void sort_clients(std::vector<Client>& list);

// Sets the FTP encryption mode of a client (no check of the mode). Throws
// CommandError.
void save_client_ftp_tls(const std::string& id, const std::string& mode);

// Merges imported clients into the list and saves it; answers the number of
// imported clients and the saved list. Throws CommandError.
std::pair<std::size_t, std::vector<Client>> merge_imported_clients(
    const std::vector<Client>& imported);

// `client_save` without the command around it: validates, saves, then runs
// the password step. Answers the sorted list. Throws CommandError.
std::vector<Client> save_client(Client client, const std::optional<std::string>& password);

// The client list and password commands, and the `Client` record reader.
void register_client_store_commands(CommandTable& table);

}  // namespace tarnel
