#include "platform/secrets.hpp"

#include <libsecret/secret.h>

#include <cstring>

namespace tarnel::secrets {

namespace {

// Items stored by other tools with the same two attributes (for example
// `secret-tool store … service S account A`) are found too.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "ch.vorkant.tarnel.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

[[noreturn]] void fail(GError* err) {
  std::string text = "Trousseau du système (Secret Service) indisponible : ";
  text += err && err->message ? err->message : "erreur inconnue";
  if (err) g_error_free(err);
  throw StoreError(text);
}

}  // namespace

std::optional<std::string> lookup(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", service.c_str(),
                                              "account", account.c_str(), nullptr);
  if (err) fail(err);
  if (!secret) return std::nullopt;
  std::string out(secret);
  secret_password_free(secret);
  return out;
}

void store(const std::string& service, const std::string& account, const std::string& secret,
           const std::string& label) {
  if (secret.find('\0') != std::string::npos) {
    throw StoreError("Trousseau du système : un secret ne peut pas contenir de caractère nul");
  }
  GError* err = nullptr;
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                           secret.c_str(), nullptr, &err, "service",
                                           service.c_str(), "account", account.c_str(), nullptr);
  if (err) fail(err);
  if (!ok) throw StoreError("Trousseau du système : le secret n'a pas été enregistré");
}

bool remove(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service",
                                                service.c_str(), "account", account.c_str(),
                                                nullptr);
  if (err) fail(err);
  return removed;
}

}  // namespace tarnel::secrets
