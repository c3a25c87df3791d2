#pragma once
// The reader of OpenSSH client configuration files (".ssh/config"): host
// blocks and the options HostName, User, Port and IdentityFile, one `Client`
// per alias. Patterns and negations give no client, Match ends a block, other
// keywords (Include among them) are ignored. It never fails.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "import/clients.hpp"

namespace tarnel {

std::vector<Client> parse_ssh_config(std::string_view text);

// The user's own configuration (home folder + ".ssh/config"), read afresh on
// each call; a missing, unreadable or non-UTF-8 file gives the empty list.
std::vector<Client> ssh_config_clients();

// For connections: the first client of the user's configuration whose alias
// (`name`) or real host (`host`) equals `host`, or none. Its `host`, `user`,
// `port` and `key_file` complete the client being connected.
std::optional<Client> ssh_config_lookup(const std::string& host);

// A decimal port: an optional "+", then digits, at most 65535.
std::optional<std::uint16_t> parse_port(std::string_view text);

}  // namespace tarnel
