#include "import/passwords.hpp"

#include "langue/menu.hpp"
#include "lib/command.hpp"
#include "platform/secrets.hpp"

namespace tarnel {

namespace {

std::string label_for(const std::string& id) { return keyring_label(KeyringItem::Password, id); }

std::optional<std::string> lookup_quietly(const char* service, const std::string& id) {
  try {
    return secrets::lookup(service, id);
  } catch (const secrets::StoreError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> client_password(const std::string& client_id) {
  if (auto pw = lookup_quietly(kSecretService, client_id)) return pw;
  auto legacy = lookup_quietly(kLegacySecretService, client_id);
  if (!legacy) return std::nullopt;
  try {
    set_client_password(client_id, *legacy);
    try {
      secrets::remove(kLegacySecretService, client_id);
    } catch (const secrets::StoreError&) {
    }
  } catch (const CommandError&) {
    // The older entry stays where it was.
  }
  return legacy;
}

void set_client_password(const std::string& client_id, const std::string& password) {
  try {
    secrets::store(kSecretService, client_id, password, label_for(client_id));
  } catch (const secrets::StoreError& e) {
    throw CommandError(e.what());
  }
}

void client_forget_password(const std::string& client_id) {
  for (const char* service : {kSecretService, kLegacySecretService}) {
    try {
      secrets::remove(service, client_id);
    } catch (const secrets::StoreError&) {
    }
  }
}

bool client_has_password(const std::string& client_id) {
  return client_password(client_id).has_value();
}

}  // namespace tarnel
