#pragma once
// The server key check: trust on first use against the user's known_hosts
// file, in the OpenSSH format.
//
// A key recorded for the host is trusted; a host with no line at all has the
// key recorded and trusted. A key that differs from a recorded key of the same
// type is refused, whatever other lines say, and so is a key of a type that
// has no line for a host that has lines of other types: whoever stands between
// the program and the server could otherwise offer a key of another type and
// have it trusted. The file is the one in the ".ssh" folder of the profile
// folder (USERPROFILE when set, else the home folder of the password database).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::sftp::known_hosts {

// Match: a line holds the key. NotRecorded: no line for the host. OtherTypes:
// lines for the host, none of this key's type. Changed: a line of this type
// holds another key (or the key is revoked). Error: the file cannot be read.
enum class Check { Match, NotRecorded, OtherTypes, Changed, Error };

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

// "SHA256:" and the unpadded base64 of the SHA-256 of the key blob, as
// OpenSSH shows a key (empty for a blob that is not base64).
std::string fingerprint(const std::string& base64);

// The whole decision for a server key: nothing to trust it, otherwise why it
// is refused, "Unknown server key" first. Never throws.
std::optional<std::string> server_key_refusal(const std::string& host, std::uint16_t port,
                                              const std::string& type, const std::string& base64);

}  // namespace tarnel::sftp::known_hosts
