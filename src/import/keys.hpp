#pragma once
// The SSH key store: a `KeyInfo` per stored key in the data file "cles.json",
// the private key itself, decrypted, as OpenSSH text in the system credential
// store (service "tarnel", account "cle:" + id). A client names a stored key
// with the key file "trousseau:" + id.
#include <libssh/libssh.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"

namespace tarnel {

class CommandTable;

struct KeyInfo {
  std::string id;           // import time in milliseconds, decimal
  std::string name;         // comment, else file name, else "clé"
  std::string algo;         // "ssh-ed25519", "ecdsa-sha2-nistp256", "ssh-rsa", …
  std::string fingerprint;  // "SHA256:" + unpadded base64

  bool operator==(const KeyInfo&) const = default;
};

inline constexpr const char* kKeysFile = "cles.json";
// The serial queue of the commands that change the key list and the keys'
// secrets: run in the order sent.
inline constexpr const char* kKeysQueue = "cles";

Json key_to_json(const KeyInfo& k);

// The list from "cles.json" (no file: empty). Throws CommandError.
std::vector<KeyInfo> load_keys();
// Writes the whole list. Throws CommandError.
void save_keys(const std::vector<KeyInfo>& list);
std::optional<KeyInfo> find_key_by_id(const std::vector<KeyInfo>& list, const std::string& id);

// An owned libssh key.
struct SshKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using SshKey = std::unique_ptr<std::remove_pointer_t<ssh_key>, SshKeyFree>;

// The stored private key of that id, decoded, or none. Never fails.
SshKey key_lookup(const std::string& id);

// The stored private key text (unencrypted OpenSSH form) of that id, or none.
// Never fails.
std::optional<std::string> key_secret_text(const std::string& id);

// `ssh_key_import` without the command around it. Throws CommandError with
// "PHRASE_SECRETE", "PHRASE_SECRETE_REFUSEE" or a text.
KeyInfo import_key(const std::string& path, const std::optional<std::string>& passphrase);

// The OpenSSH public line of a stored key. Throws CommandError.
std::string key_public_line(const std::string& id);

void register_key_commands(CommandTable& table);

}  // namespace tarnel
