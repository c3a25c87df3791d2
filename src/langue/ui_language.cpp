/*
 * Picks the program's language from a kept choice or the preferred languages, keeps that choice in
 * the file "langue" of the data folder, and builds the LANGUAGE value that gettext reads. It also
 * holds the user's own LANGUAGE so that programs the core starts get it back. record_user_language
 * must run first; until it does, both restore_user_language overloads change nothing.
 */
#include "langue/ui_language.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <array>

#include "fs/data_files.hpp"
#include "lib/data_file.hpp"
#include "platform/folders.hpp"

namespace tarnel {
namespace {

// known() compares whole texts, so only these four lower-case codes pass: "FR" or "fr_CH" is
// unknown.
constexpr std::array<const char*, 4> kCodes{"fr", "de", "it", "en"};
constexpr const char* kFileName = "langue";

bool known(const std::string& code) {
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

// The first two characters, lower-cased; a one-letter name gives one letter, which is never known.
std::string lower_prefix(const std::string& name) {
  std::string out = name.substr(0, 2);
  for (char& c : out) c = static_cast<char>(g_ascii_tolower(c));
  return out;
}

// Written once at start-up, before any other thread exists; read only after.
bool g_recorded = false;
std::optional<std::string> g_user_language;

}  // namespace

// Example: stored "" and preferred {"DE-ch", "en"} gives "de", since "de" is the first known
// prefix.
std::string program_language(const std::string& stored, const std::vector<std::string>& preferred) {
  if (known(stored)) return stored;
  for (const auto& name : preferred) {
    std::string code = lower_prefix(name);
    if (known(code)) return code;
  }
  return "en";
}

std::string stored_language() {
  try {
    auto text = read_text_file(folders::data_dir() / kFileName);
    if (!text) return {};
    // The text up to the first space or line end, so "de\n" gives "de"; with no separator, find
    // answers npos and the whole text is kept.
    std::string code = text->substr(0, text->find_first_of(" \r\n"));
    return known(code) ? code : std::string();
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<std::string> store_language(const std::string& code) {
  // Reads the file again to skip writing the same code; an unknown code also writes nothing and
  // answers no error.
  if (!known(code) || stored_language() == code) return std::nullopt;
  try {
    fs::replace_data_file(kFileName, code + "\n", 0644);
  } catch (const std::exception& e) {
    return std::string("La langue choisie n'a pas pu être enregistrée pour le prochain démarrage : ") + e.what();
  }
  return std::nullopt;
}

std::string gettext_languages(const std::string& code, const std::vector<std::string>& preferred) {
  std::string out;
  for (const auto& name : preferred) {
    // Bare two-letter names are skipped because the code itself ends the value. Example: "it" with
    // {"it-CH", "it", "fr"} gives "it_CH:it".
    if (lower_prefix(name) != code || name.size() <= 2) continue;
    std::string written = name;
    std::replace(written.begin(), written.end(), '-', '_');
    out += written + ":";
  }
  return out + code;
}

void record_user_language(std::optional<std::string> value) {
  g_user_language = std::move(value);
  g_recorded = true;
}

void restore_user_language(std::vector<std::string>& env) {
  if (!g_recorded) return;
  const std::string prefix = "LANGUAGE=";
  // Removes every LANGUAGE= entry, duplicates included, then adds the recorded one; a recorded
  // unset leaves none.
  env.erase(std::remove_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
            env.end());
  if (g_user_language) env.push_back(prefix + *g_user_language);
}

void restore_user_language(_GAppLaunchContext* context) {
  if (!g_recorded || !context) return;
  if (g_user_language) g_app_launch_context_setenv(context, "LANGUAGE", g_user_language->c_str());
  else g_app_launch_context_unsetenv(context, "LANGUAGE");
}

}  // namespace tarnel
