#pragma once
// The bcrypt-based key derivation of pass-phrase protected OpenSSH private
// keys (kdf "bcrypt"): SHA-512 of pass phrase and salt fed through the
// Blowfish key schedule, output spread over the key as OpenSSH does.
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::bcrypt {

// Derives `key_len` bytes; answers an empty text for invalid parameters
// (empty pass phrase or salt, no round, too long a key).
std::string pbkdf(std::string_view pass, std::string_view salt, std::size_t key_len,
                  unsigned rounds);

}  // namespace tarnel::bcrypt
