#pragma once
// The interface language of the application menu: the four languages, the
// user's preferred display languages and the choice of a text by code.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel {

struct Language {
  std::string_view code;
  std::string_view native_name;
};

// The interface languages in menu order.
inline constexpr std::array<Language, 4> LANGUAGES{{
    {"fr", "Français"},
    {"de", "Deutsch"},
    {"it", "Italiano"},
    {"en", "English"},
}};

// One text of the menu in its four forms, always in the order French,
// English, German, Italian.
struct Localized {
  std::string_view fr, en, de, it;
};

// "en", "de" and "it" pick their text; every other code (any case, any
// length) gives the French one.
std::string localized_text(const std::string& code, const Localized& texts);

// The user's preferred display languages as language names ("de-CH",
// "fr"), most preferred first, from LANGUAGE, LC_ALL, LC_MESSAGES and LANG as
// GLib reads them: codeset and modifier removed, "_" written "-", "C" and
// "POSIX" left out, each name once.
std::vector<std::string> preferred_ui_languages();
std::optional<std::string> preferred_ui_language();

// "fr", "de" or "it" when the first preferred language starts with one of
// them (in any case), else "en".
std::string system_language();

}  // namespace tarnel
