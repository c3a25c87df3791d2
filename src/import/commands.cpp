// The commands of the client area: client list, passwords, key store,
// imports and export.
#include "import/clients.hpp"
#include "import/importers.hpp"
#include "import/keys.hpp"
#include "lib/commands.hpp"

namespace tarnel {

void register_clients_commands(CommandTable& table) {
  register_client_store_commands(table);
  register_key_commands(table);
  register_import_commands(table);
}

}  // namespace tarnel
