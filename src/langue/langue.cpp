#include "langue/langue.hpp"

#include "langue/menu.hpp"

#include <glib.h>

#include <algorithm>

#include "lib/unicode.hpp"

namespace tarnel {

std::string localized_text(const std::string& code, const Localized& t) {
  std::string_view chosen = t.fr;
  if (code == "en") chosen = t.en;
  else if (code == "de") chosen = t.de;
  else if (code == "it") chosen = t.it;
  return std::string(chosen);
}

std::vector<std::string> preferred_ui_languages() {
  std::vector<std::string> out;
  const gchar* const* names = g_get_language_names();
  for (; names && *names; ++names) {
    std::string name = *names;
    name = name.substr(0, name.find_first_of(".@"));
    if (name.empty() || name == "C" || name == "POSIX") continue;
    std::replace(name.begin(), name.end(), '_', '-');
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

std::optional<std::string> preferred_ui_language() {
  auto all = preferred_ui_languages();
  if (all.empty()) return std::nullopt;
  return all.front();
}

std::string system_language() {
  std::string first = preferred_ui_language().value_or("");
  // The first two characters (code points), lower-cased with the full
  // Unicode mapping.
  std::size_t end = 0;
  for (int n = 0; n < 2 && end < first.size(); ++n) unicode::next_code_point(first, end);
  std::string code = unicode::lower(std::string_view(first).substr(0, end));
  if (code == "fr" || code == "de" || code == "it") return code;
  return "en";
}

// The menu's state and language and the keyring labels live here, apart
// from the menu's model: the credential store reaches them without the
// menu (and its program) being linked in.
MenuState& menu_state() {
  static MenuState state;
  return state;
}

std::string menu_language() {
  {
    auto& st = menu_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (!st.language.empty()) return st.language;
  }
  return system_language();
}

namespace {

// "{}" is the client's id or the key's id.
const Localized kKeyringPassword{"Tarnel : mot de passe de {}", "Tarnel: password for {}", "Tarnel: Passwort für {}",
                                 "Tarnel: password di {}"};
const Localized kKeyringSshKey{"Tarnel : clé SSH {}", "Tarnel: SSH key {}", "Tarnel: SSH-Schlüssel {}",
                               "Tarnel: chiave SSH {}"};

}  // namespace

std::string keyring_label(KeyringItem item, const std::string& name) {
  std::string text = localized_text(menu_language(), item == KeyringItem::Password ? kKeyringPassword : kKeyringSshKey);
  auto at = text.find("{}");
  return at == std::string::npos ? text : text.replace(at, 2, name);
}

}  // namespace tarnel
