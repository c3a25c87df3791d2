#pragma once
// The system credential store: one secret text per (service, account) pair,
// kept by the desktop's Secret Service (gnome-keyring, KWallet…) through
// libsecret, in the default collection (the login keyring, encrypted at
// rest). Items carry the attributes "service" and "account"; those names are
// a permanent contract with the entries that earlier runs stored.
//
// Nothing here ever falls back to keeping a secret elsewhere: when no Secret
// Service answers, the calls fail with a text saying so.
//
// A call that fails because the service it spoke to is gone or no longer
// knows the session (the keyring daemon was restarted under the program) is
// made once more on a new connection and session; any other failure (a
// locked keyring, a refused prompt) is reported at once.
#include <optional>
#include <stdexcept>
#include <string>

namespace tarnel::secrets {

// A failure of the store; `what()` is the text for the user.
struct StoreError : std::runtime_error {
  explicit StoreError(const std::string& text) : std::runtime_error(text) {}
};

// The secret of the pair, or nothing when there is no such entry. Throws
// StoreError when the store cannot be reached or refuses the lookup.
std::optional<std::string> lookup(const std::string& service, const std::string& account);

// Creates or replaces the entry. Throws StoreError.
void store(const std::string& service, const std::string& account, const std::string& secret,
           const std::string& label);

// Deletes the entry; answers whether one was deleted. Throws StoreError.
bool remove(const std::string& service, const std::string& account);

}  // namespace tarnel::secrets
