#pragma once
// The program's language outside the page: the choice the page makes, kept
// by the core for the next start, and the language GTK's own texts and the
// system's error texts are looked up in (gettext's LANGUAGE). Programs the
// core starts get the user's own LANGUAGE back.
#include <optional>
#include <string>
#include <vector>

struct _GAppLaunchContext;

namespace tarnel {

// The program's language: `stored` when it is "fr", "de", "it" or "en", else
// the first preferred language ("de-CH") whose first two letters are one of
// them (in any case), else "en": the rule the page chooses its language by.
std::string program_language(const std::string& stored, const std::vector<std::string>& preferred);

// The language the page last chose, kept in the data folder; "" when none is
// kept or the file is unreadable.
std::string stored_language();
// Keeps one of the four codes for the next start (other codes, and the code
// already kept, write nothing). Answers the error text when it cannot be
// written ("La langue choisie n'a pas pu être enregistrée pour le prochain
// démarrage : " and the system's reason); the next start then goes by the
// preferred languages, or the choice kept before.
std::optional<std::string> store_language(const std::string& code);

// A LANGUAGE value that looks texts up in `code`: the preferred languages of
// that code as gettext writes them ("it_CH"), then the code itself.
std::string gettext_languages(const std::string& code, const std::vector<std::string>& preferred);

// Records the user's LANGUAGE (nullopt: unset) before the program replaces
// it; called once, before any thread starts.
void record_user_language(std::optional<std::string> value);

// Puts the user's LANGUAGE back into the environment of a program the core
// starts (a terminal's shell, a panel's command), or into a launch context
// of GLib. Nothing changes while no user value was recorded.
void restore_user_language(std::vector<std::string>& env);
void restore_user_language(_GAppLaunchContext* context);

}  // namespace tarnel
