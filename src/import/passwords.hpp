#pragma once
// Saved client passwords in the system credential store: service "tarnel",
// the client id as the account. Entries of the older identity (service
// "quil-vane") are still read, moved to "tarnel" when found, and deleted
// when a password is forgotten.
#include <optional>
#include <string>

namespace tarnel {

inline constexpr const char* kSecretService = "tarnel";
inline constexpr const char* kLegacySecretService = "quil-vane";

// The stored password of a client, or none. Never fails: an unavailable
// store counts as no password.
std::optional<std::string> client_password(const std::string& client_id);

// Stores (creates or replaces) a client's password. Throws CommandError with
// the store's text.
void set_client_password(const std::string& client_id, const std::string& password);

// Deletes the client's password under both services; never fails.
void client_forget_password(const std::string& client_id);

// Whether a password is stored (moving an older entry over).
bool client_has_password(const std::string& client_id);

}  // namespace tarnel
