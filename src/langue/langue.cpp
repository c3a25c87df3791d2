#include "langue/langue.hpp"

#include <glib.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>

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
  auto text = icu::UnicodeString::fromUTF8(first);
  // The first two characters (code points), lower-cased with the full
  // Unicode mapping.
  int32_t end = text.moveIndex32(0, 2);
  icu::UnicodeString head(text, 0, end);
  head.toLower(icu::Locale::getRoot());
  std::string code;
  head.toUTF8String(code);
  if (code == "fr" || code == "de" || code == "it") return code;
  return "en";
}

}  // namespace tarnel
