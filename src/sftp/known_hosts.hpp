#pragma once
// The server key check: trust on first use against the user's known_hosts
// file, in the OpenSSH format.
//
// A key recorded for the host is trusted; a host with no key of that type has
// the key recorded and trusted; a key that differs from a recorded key of the
// same type is refused, whatever other lines say. The file is the one in the
// ".ssh" folder of the profile folder (USERPROFILE when set, else the home
// folder of the password database).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::sftp::known_hosts {

enum class Check { Match, NotRecorded, Error };

// "host" for port 22, else "[host]:port".
std::string host_field(const std::string& host, std::uint16_t port);

// The known_hosts file, or nothing when there is no profile folder.
std::optional<std::filesystem::path> file_path();

// Checks a plain key (type name and base64 blob) for a host field.
Check check(const std::filesystem::path& file, const std::string& field, const std::string& type,
            const std::string& base64);

// The key types recorded for a host field, in file order (empty when the file
// is missing or unreadable).
std::vector<std::string> recorded_types(const std::filesystem::path& file, const std::string& field);

// Appends "field type base64\n", after a line feed when the file is empty or
// does not end with one; creates the folder and the file when missing.
bool learn(const std::filesystem::path& file, const std::string& field, const std::string& type,
           const std::string& base64);

// The host key algorithms to offer: those of the recorded types first, then
// the others.
std::string host_key_algorithms(const std::vector<std::string>& recorded);

// The whole decision for a server key: true to trust it. Never throws.
bool check_server_key(const std::string& host, std::uint16_t port, const std::string& type,
                      const std::string& base64);

}  // namespace tarnel::sftp::known_hosts
