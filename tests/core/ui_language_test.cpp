// The program's language outside the page: how it is chosen, kept for the
// next start, written for gettext, and kept away from the programs the core
// starts.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "langue/ui_language.hpp"
#include "platform/folders.hpp"

using namespace tarnel;

TEST(ProgramLanguage, StoredChoiceThenPreferredThenEnglish) {
  struct Case {
    const char* stored;
    std::vector<std::string> preferred;
    const char* code;
  } cases[] = {
      {"it", {"de-CH", "fr"}, "it"},
      {"", {"de-CH", "fr"}, "de"},
      {"es", {"pt-BR", "FR-ca"}, "fr"},  // an unknown stored code, a known language second
      {"", {"pt-BR"}, "en"},
      {"", {}, "en"},
      {"IT", {"en-US"}, "en"},  // stored codes are exact
      {"", {"d", "it"}, "it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    EXPECT_EQ(program_language(c.stored, c.preferred), c.code);
  }
}

TEST(ProgramLanguage, GettextLanguagesPutTheUsersRegionsFirst) {
  EXPECT_EQ(gettext_languages("it", {"it-CH", "de-CH", "it-IT"}), "it_CH:it_IT:it");
  EXPECT_EQ(gettext_languages("de", {"en-GB", "en"}), "de");
  EXPECT_EQ(gettext_languages("en", {"en", "en-GB"}), "en_GB:en");
}

TEST(ProgramLanguage, TheChoiceIsKeptForTheNextStart) {
  const auto file = folders::data_dir() / "langue";
  std::filesystem::remove(file);
  EXPECT_EQ(stored_language(), "");
  store_language("de");
  EXPECT_EQ(stored_language(), "de");
  store_language("es");  // not a language of the program: the choice stays
  EXPECT_EQ(stored_language(), "de");
  store_language("it");
  EXPECT_EQ(stored_language(), "it");
  std::ofstream(file) << "klingon\n";
  EXPECT_EQ(stored_language(), "");
  std::filesystem::remove(file);
}

// Runs last in this file: the recorded value stays for the process.
TEST(ProgramLanguage, StartedProgramsGetTheUsersLanguageBack) {
  std::vector<std::string> env{"PATH=/bin", "LANGUAGE=it", "HOME=/h"};
  restore_user_language(env);  // nothing recorded: nothing changes
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "LANGUAGE=it", "HOME=/h"}));

  record_user_language(std::nullopt);
  restore_user_language(env);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/h"}));

  record_user_language("en_GB:en");
  env.push_back("LANGUAGE=it");
  restore_user_language(env);
  EXPECT_EQ(env, (std::vector<std::string>{"PATH=/bin", "HOME=/h", "LANGUAGE=en_GB:en"}));

  GAppLaunchContext* context = g_app_launch_context_new();
  g_app_launch_context_setenv(context, "LANGUAGE", "it");
  restore_user_language(context);
  gchar** launched = g_app_launch_context_get_environment(context);
  EXPECT_STREQ(g_environ_getenv(launched, "LANGUAGE"), "en_GB:en");
  g_strfreev(launched);
  record_user_language(std::nullopt);
  restore_user_language(context);
  launched = g_app_launch_context_get_environment(context);
  EXPECT_EQ(g_environ_getenv(launched, "LANGUAGE"), nullptr);
  g_strfreev(launched);
  g_object_unref(context);
}
