#pragma once
// The connect routine for a client of the client list: find the client,
// complete its address from the user's SSH configuration, then connect.
#include <optional>
#include <string>
#include <vector>

#include "sftp/connect.hpp"

namespace tarnel::sftp {

// What the routine reads of a client or of an SSH configuration entry.
struct ClientFields {
  std::string id, name, protocol, host;
  std::uint16_t port = 22;
  std::string user, path;
  std::optional<std::string> key_file;
};

// "USER", else "USERNAME", else the empty text.
std::string default_ssh_user();

// Host, port, user and keys of a client completed from the entry of the SSH
// configuration that names its host, if any.
Target resolve_target(const ClientFields& client, const std::optional<ClientFields>& entry);

// The whole routine for a client id. Throws ConnectError.
Opened connect_client(const std::string& client_id, const std::optional<std::string>& password,
                      bool save_password);

// The client's name, or the empty text (the client list is read; its read
// failure is thrown as CommandError).
std::string client_label(const std::string& client_id);

}  // namespace tarnel::sftp
