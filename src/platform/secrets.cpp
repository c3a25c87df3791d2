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

// The keyring names the session that wraps secrets in transit; libsecret
// opens one per process and keeps it with its proxy of the service. A keyring
// daemon that was restarted knows neither: its bus name has a new owner, so
// calls still addressed to the old one find nobody ("ServiceUnknown"), and
// the session is unknown to the new daemon ("NoSession", which libsecret
// maps to no error of its own: it is given one here to be told apart).
enum LostSessionCode { kNoSession = 1 };

GQuark lost_session_quark() {
  static const GDBusErrorEntry entries[] = {
      {kNoSession, "org.freedesktop.Secret.Error.NoSession"},
  };
  static gsize quark = 0;
  g_dbus_error_register_error_domain("tarnel-secret-service-error", &quark, entries,
                                     G_N_ELEMENTS(entries));
  return static_cast<GQuark>(quark);
}

// Whether `err` says that the service or session the call went to is gone:
// a new connection to the keyring may succeed where this one cannot. A
// locked keyring, a refused prompt or a missing item is no such failure.
bool session_gone(const GError* err) {
  return g_error_matches(err, lost_session_quark(), kNoSession) ||
         g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
}

// Runs `call` (one libsecret call filling its GError); when it failed because
// the keyring's session or service is gone, drops libsecret's cached service
// and session and runs it once more on a new one. Answers the last error.
template <typename Call>
auto with_fresh_session(GError** err, Call call) {
  lost_session_quark();
  auto result = call(err);
  if (*err && session_gone(*err)) {
    g_clear_error(err);
    secret_service_disconnect();
    result = call(err);
  }
  return result;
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
  gchar* secret = with_fresh_session(&err, [&](GError** e) {
    return secret_password_lookup_sync(schema(), nullptr, e, "service", service.c_str(), "account",
                                       account.c_str(), nullptr);
  });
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
  gboolean ok = with_fresh_session(&err, [&](GError** e) {
    return secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                      secret.c_str(), nullptr, e, "service", service.c_str(),
                                      "account", account.c_str(), nullptr);
  });
  if (err) fail(err);
  if (!ok) throw StoreError("Trousseau du système : le secret n'a pas été enregistré");
}

bool remove(const std::string& service, const std::string& account) {
  GError* err = nullptr;
  gboolean removed = with_fresh_session(&err, [&](GError** e) {
    return secret_password_clear_sync(schema(), nullptr, e, "service", service.c_str(), "account",
                                      account.c_str(), nullptr);
  });
  if (err) fail(err);
  return removed;
}

}  // namespace tarnel::secrets
