// The application menu model, the recent list, the language commands and the
// routing of chosen items.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "langue/langue.hpp"
#include "langue/menu.hpp"
#include "langue/ui_language.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

using namespace tarnel;

namespace {

// Reads the reference rendering of the whole menu for one language from the source tree. A missing
// file gives an empty string, which the table test rejects before comparing.
std::string read_expected(const std::string& code) {
  std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/tests/core/menus/menu-" + code + ".txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Clears the shared state under its mutex, so each test starts with no chosen language and no
// recent paths.
void reset_menu_state() {
  auto& st = menu_state();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.language.clear();
  st.recent.clear();
}

class Menu : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_menu_state();
    // Tests in this fixture change HOME; the value kept here is put back in TearDown.
    home_ = getenv("HOME");
  }
  void TearDown() override {
    setenv("HOME", home_.c_str(), 1);
    reset_menu_state();
  }
  std::string home_;
};

TEST_F(Menu, EachLanguageMatchesItsTable) {
  for (std::string code : {"fr", "en", "de", "it"}) {
    SCOPED_TRACE(code);
    auto expected = read_expected(code);
    ASSERT_FALSE(expected.empty());
    // The recent list is empty here, so each table holds the menu with no recent paths.
    EXPECT_EQ(menu_text(make_menu_model(code, {})), expected);
  }
}

// The words of a Linux desktop: none of another desktop's menu words, Quit at
// the bottom of File with Ctrl+Q, the editing keys shown in Edit.
TEST_F(Menu, LinuxWordsInEachLanguage) {
  struct Case {
    const char* code;
    std::vector<const char*> absent;
    std::vector<const char*> present;
  };
  const Case cases[] = {
      {"en",
       {"\"Zoom\"", "Revert to Saved", "Enter Full Screen"},
       {"submenu \"File\"", "item quitter \"Quit\" CmdOrCtrl+Q shows \"Ctrl+Q\"",
        "predefined undo \"Undo\" shows \"Ctrl+Z\"", "predefined maximize \"Maximize\""}},
      {"de",
       {"Ablage", "Darstellung", "Sichern", "sichern", "Widerrufen", "Benutzte Objekte", "Zoomen", "Einsetzen",
        "gesicherten"},
       {"submenu \"Datei\"", "submenu \"Ansicht\"", "\"Speichern\"", "\"Rückgängig\"",
        "submenu \"Zuletzt geöffnet\"", "item quitter \"Beenden\" CmdOrCtrl+Q shows \"Strg+Q\""}},
      {"it",
       {"Ridimensiona", "versione salvata", "submenu \"Vista\""},
       {"submenu \"Visualizza\"", "\"Massimizza\"", "item quitter \"Esci\" CmdOrCtrl+Q shows \"Ctrl+Q\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string text = menu_text(make_menu_model(c.code, {}));
    for (const char* word : c.absent) EXPECT_EQ(text.find(word), std::string::npos) << word;
    for (const char* line : c.present) EXPECT_NE(text.find(line), std::string::npos) << line;
    // Quit closes File (the second submenu); Ctrl+Q belongs to that entry alone.
    auto file = text.find("\nsubmenu ");
    auto edit = text.find("\nsubmenu ", file + 1);
    auto quit = text.find("CmdOrCtrl+Q");
    EXPECT_TRUE(file < quit && quit < edit);
    // The last indented line before Edit must be the Quit item, which makes Quit the closing entry
    // of File.
    EXPECT_EQ(text.rfind("\n  ", edit - 1), text.rfind("\n  item quitter", edit - 1));
    // The first and last matches being equal means CmdOrCtrl+Q occurs only once in the whole menu.
    EXPECT_EQ(quit, text.rfind("CmdOrCtrl+Q"));
  }
}

// Keys are named as pressed: modifiers Ctrl, Shift, Alt in that order, the
// key as printed on it (never the symbol Shift turns it into).
TEST(ShortcutLabel, KeysAsPressed) {
  struct Case {
    const char* code;
    const char* accelerator;
    const char* shown;
  };
  const Case cases[] = {
      {"en", "Ctrl+Shift+Backquote", "Ctrl+Shift+`"},
      {"en", "CmdOrCtrl+Shift+BracketRight", "Ctrl+Shift+]"},
      {"en", "CmdOrCtrl+Shift+BracketLeft", "Ctrl+Shift+["},
      {"en", "CmdOrCtrl+Backslash", "Ctrl+\\"},
      {"en", "CmdOrCtrl+Alt+S", "Ctrl+Alt+S"},
      {"en", "Shift+CmdOrCtrl+n", "Ctrl+Shift+N"},
      {"en", "CmdOrCtrl+1", "Ctrl+1"},
      {"de", "CmdOrCtrl+Shift+BracketRight", "Strg+Umschalt+]"},
      {"it", "Ctrl+Shift+Z", "Ctrl+Maiusc+Z"},
      {"fr", "CmdOrCtrl+Shift+F", "Ctrl+Maj+F"},
      {"xx", "Ctrl+Shift+F", "Ctrl+Maj+F"},
      {"en", "", ""},
  };
  // Modifiers are reordered and a lowercase key is raised ("Shift+CmdOrCtrl+n" gives
  // "Ctrl+Shift+N"). Named keys become the printed symbol. The unknown code "xx" gets the French
  // words, and an empty accelerator gives an empty label.
  for (const auto& c : cases) {
    EXPECT_EQ(shortcut_label(c.code, c.accelerator), c.shown) << c.code << " " << c.accelerator;
  }
}

TEST_F(Menu, UnknownCodesGiveFrenchWithNothingChecked) {
  std::string french = read_expected("fr");
  // The French table marks its own language item as checked. Removing the eight characters of "
  // checked" gives the menu expected when no code matches any language.
  auto at = french.find(" checked");
  ASSERT_NE(at, std::string::npos);
  french.erase(at, 8);
  // Codes must match exactly. Upper case, full names, the empty code and a one-letter prefix all
  // fall back to French.
  for (std::string code : {"es", "EN", "english", "", "f"}) {
    SCOPED_TRACE(code);
    EXPECT_EQ(menu_text(make_menu_model(code, {})), french);
  }
}

TEST_F(Menu, AboutCreditsFollowTheLanguage) {
  auto de = make_menu_model("de", {});
  EXPECT_EQ(de.about.name, "Tarnel");
  EXPECT_EQ(de.about.version, TARNEL_VERSION);
  EXPECT_EQ(de.about.credits.rfind("ein schlanker Editor für Entwickler: SFTP- und FTP-Clients", 0), 0u);
  EXPECT_NE(de.about.credits.find("verbunden sind.\n\n"), std::string::npos);
  auto es = make_menu_model("es", {});
  // A code with no texts of its own, such as "es", gets the French credits.
  EXPECT_EQ(es.about.credits.rfind("éditeur léger pour développeurs : ", 0), 0u);
}

TEST_F(Menu, RecentItemsAreNumberedWithASeparatorAndAnEnabledClearItem) {
  setenv("HOME", "/home/ana", 1);
  auto m = make_menu_model("en", {"/home/ana/notes/plan.md", "/etc/hosts", "/srv/site"});
  // Open Recent is entry 5 of submenu 1, which is File.
  const auto& recent = m.submenus.at(1).entries.at(5);
  ASSERT_EQ(recent.kind, MenuEntry::Kind::Submenu);
  EXPECT_EQ(recent.text, "Open Recent");
  std::string text;
  for (const auto& e : recent.entries) {
    text += e.kind == MenuEntry::Kind::Separator ? "sep" : e.id + "|" + e.text + "|" + (e.enabled ? "on" : "off");
    text += "\n";
  }
  // Each label is the name followed by its folder, with HOME shortened to "~". Ids count from 0,
  // and the separator and the enabled Clear Menu item follow the last path.
  EXPECT_EQ(text,
            "fichier-recent-0|plan.md — ~/notes|on\n"
            "fichier-recent-1|hosts — /etc|on\n"
            "fichier-recent-2|site — /srv|on\n"
            "sep\n"
            "fichier-recent-effacer|Clear Menu|on\n");
}

TEST_F(Menu, RecentLabels) {
  struct Case {
    const char* home;
    const char* path;
    const char* label;
  } cases[] = {
      {"/home/ana", "/home/ana/notes/plan.md", "plan.md — ~/notes"},
      {"/home/ana", "/etc/hosts", "hosts — /etc"},
      {"/home/ana", "/readme.txt", "readme.txt — /"},
      {"/home/ana", "/home/ana/plan.md", "plan.md — ~"},
      {"/home/ana", "/home/ana/projects/", " — ~/projects"},
      {"/home/ana", "/home/anabel/x.md", "x.md — /home/anabel"},
      {"/home/ana/", "/home/ana/notes/plan.md", "plan.md — ~/notes"},
      {"", "/home/ana/notes/plan.md", "plan.md — /home/ana/notes"},
      {"/home/ana", "plan.md", "plan.md — /"},
      {"/home/ana", "C:\\Users\\ana\\plan.md", "C:\\Users\\ana\\plan.md — /"},
  };
  // HOME is replaced only at a folder boundary, so /home/anabel stays whole. A trailing slash on
  // HOME is ignored, and an empty HOME turns shortening off. A name with no slash is shown in "/",
  // and a path ending in a slash has an empty name.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " " + c.path);
    setenv("HOME", c.home, 1);
    EXPECT_EQ(recent_label(c.path), c.label);
  }
}

TEST_F(Menu, SetLanguageRebuildsAndRecordsTheCode) {
  test::Harness h;
  // The command answers null and installs exactly one menu, which matches the Italian table.
  EXPECT_TRUE(h.ok("set_language", {{"lang", "it"}}).is_null());
  ASSERT_EQ(h.shell.menus.size(), 1u);
  EXPECT_EQ(menu_text(h.shell.menus.back()), read_expected("it"));

  // An unknown code is kept: the later rebuild for the recent list stays French.
  EXPECT_TRUE(h.ok("set_language", {{"lang", "es"}}).is_null());
  EXPECT_TRUE(h.ok("set_recent", {{"paths", Json::array({"/etc/hosts"})}}).is_null());
  // Three menus have been installed: the Italian one, the one for "es", and the rebuild for the
  // recent list. The last is still labelled "es" but has French words.
  ASSERT_EQ(h.shell.menus.size(), 3u);
  EXPECT_EQ(h.shell.menus.back().language, "es");
  EXPECT_EQ(h.shell.menus.back().submenus.at(1).text, "Fichier");
  EXPECT_EQ(h.shell.menus.back().submenus.at(1).entries.at(5).entries.at(0).text, "hosts — /etc");
}

TEST_F(Menu, FileDialogsSpeakTheMenuLanguage) {
  struct Case {
    const char* code;
    const char* folder_title;
    const char* open_button;
    const char* cancel_button;
  };
  const Case cases[] = {
      {"fr", "Choisir un dossier", "_Ouvrir", "_Annuler"},
      {"en", "Choose a Folder", "_Open", "_Cancel"},
      {"de", "Ordner wählen", "Ö_ffnen", "_Abbrechen"},
      {"it", "Scegli una cartella", "_Apri", "A_nnulla"},
  };
  test::Harness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_TRUE(h.ok("set_language", {{"lang", c.code}}).is_null());
    EXPECT_EQ(menu_language(), c.code);
    // The file dialog reads the recorded code through menu_language, so its titles and buttons
    // follow each set_language.
    FileDialogTexts t = file_dialog_texts(menu_language());
    EXPECT_EQ(t.folder_title, c.folder_title);
    EXPECT_EQ(t.open_button, c.open_button);
    EXPECT_EQ(t.cancel_button, c.cancel_button);
  }
}

TEST_F(Menu, SetRecentBeforeAnyLanguageUsesTheSystemLanguage) {
  const char* saved = getenv("LANGUAGE");
  std::string keep = saved ? saved : "";
  // No language has been chosen in this fresh state, so set_recent builds the menu from LANGUAGE
  // (here de_DE), and the result matches the German table.
  setenv("LANGUAGE", "de_DE", 1);
  test::Harness h;
  EXPECT_TRUE(h.ok("set_recent", {{"paths", Json::array()}}).is_null());
  ASSERT_EQ(h.shell.menus.size(), 1u);
  EXPECT_EQ(menu_text(h.shell.menus.back()), read_expected("de"));
  if (saved) setenv("LANGUAGE", keep.c_str(), 1);
  else unsetenv("LANGUAGE");
}

TEST_F(Menu, AFailedInstallKeepsTheRecordedListAndCode) {
  test::Harness h;
  // With menu_failure set, both commands answer that text and no menu is recorded. The language
  // and the recent list they carry are still kept, as the next rebuild shows.
  h.shell.menu_failure = "menu refusé";
  EXPECT_EQ(h.err("set_language", {{"lang", "de"}}), "menu refusé");
  EXPECT_EQ(h.err("set_recent", {{"paths", Json::array({"/a/b", "/a/b"})}}), "menu refusé");
  EXPECT_TRUE(h.shell.menus.empty());
  h.shell.menu_failure.reset();
  EXPECT_TRUE(h.ok("set_recent", {{"paths", Json::array({"/x/y"})}}).is_null());
  ASSERT_EQ(h.shell.menus.size(), 1u);
  EXPECT_EQ(h.shell.menus.back().language, "de");
  // Three entries: the one path from the last call, the separator and the clear item. The
  // duplicate list from the failed call was replaced.
  EXPECT_EQ(h.shell.menus.back().submenus.at(1).entries.at(5).entries.size(), 3u);
  auto& st = menu_state();
  std::lock_guard<std::mutex> lock(st.mutex);
  EXPECT_EQ(st.recent, std::vector<std::string>{"/x/y"});
}

namespace {

// A folder nothing may be added to for this process while the object lives,
// root included: root gets the immutable flag (`why_not` says when the file
// system or the process cannot set it), others lose the write bits.
class ReadOnlyDataFolder {
 public:
  // An ordinary user loses the write bits (0500), which stops files being created in the folder.
  // Root ignores mode bits, so it needs the immutable flag instead.
  explicit ReadOnlyDataFolder(const std::filesystem::path& dir) : dir_(dir) {
    if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0500);
      return;
    }
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int flags = 0;
    // Either failure leaves why_not set, and the test that uses the folder then skips.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) {
      why_not = std::string("no flags on this file system: ") + std::strerror(errno);
      return;
    }
    // The original flags are kept so that the destructor can restore them exactly.
    flags_ = flags;
    flags |= FS_IMMUTABLE_FL;
    // Setting the immutable flag takes a privilege that root can lack, for example in a container;
    // errno then says why.
    if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) != 0) {
      why_not = std::string("no immutable flag here: ") + std::strerror(errno);
    }
  }
  // Root's path restores the saved flags and closes the descriptor; other users get back mode
  // 0700.
  ~ReadOnlyDataFolder() {
    if (fd_ >= 0) {
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
      ::close(fd_);
    } else if (::geteuid() != 0) {
      ::chmod(dir_.c_str(), 0700);
    }
  }
  // Copying is deleted so that only one object restores the folder.
  ReadOnlyDataFolder(const ReadOnlyDataFolder&) = delete;
  ReadOnlyDataFolder& operator=(const ReadOnlyDataFolder&) = delete;
  // Empty when the folder really is read-only for this process.
  std::string why_not;

 private:
  std::filesystem::path dir_;
  int fd_ = -1;
  int flags_ = 0;
};

}  // namespace

TEST_F(Menu, SetLanguageReportsAChoiceItCannotKeep) {
  test::Harness h;
  EXPECT_TRUE(h.ok("set_language", {{"lang", "fr"}}).is_null());
  ASSERT_EQ(stored_language(), "fr");
  ReadOnlyDataFolder read_only(folders::data_dir());
  if (!read_only.why_not.empty()) GTEST_SKIP() << read_only.why_not;

  // The error names the storage failure and carries the operating system's error number.
  auto e = h.err("set_language", {{"lang", "de"}});
  EXPECT_EQ(e.rfind("La langue choisie n'a pas pu être enregistrée pour le prochain démarrage : ", 0), 0u) << e;
  EXPECT_NE(e.find("(os error "), std::string::npos) << e;
  // The menu follows the choice all the same; the kept one stays.
  EXPECT_EQ(h.shell.menus.back().language, "de");
  // The menu already switched to German, but the stored code is still the earlier "fr".
  EXPECT_EQ(stored_language(), "fr");
  // Nothing to write: the code already kept, or a code the program does not keep.
  EXPECT_TRUE(h.ok("set_language", {{"lang", "fr"}}).is_null());
  EXPECT_TRUE(h.ok("set_language", {{"lang", "es"}}).is_null());
  // A menu that fails as well is told first.
  h.shell.menu_failure = "menu refusé";
  // When the menu install also fails, its error is the one reported, ahead of the storage error.
  EXPECT_EQ(h.err("set_language", {{"lang", "it"}}), "menu refusé");
}

TEST_F(Menu, SetRecentRejectsABadList) {
  test::Harness h;
  // A string instead of an array is refused with an error that names the field, and no menu is
  // installed.
  auto e = h.err("set_recent", {{"paths", "/etc"}});
  EXPECT_NE(e.find("paths"), std::string::npos) << e;
  EXPECT_TRUE(h.shell.menus.empty());
}

TEST_F(Menu, ChosenItemsReachThePage) {
  test::Harness h;
  struct Case {
    const char* id;
    const char* event;    // nullptr: no event
    const char* payload;
  } cases[] = {
      {"quitter", "quitter", "null"},
      {"langue-de", "langue", "\"de\""},
      {"vue-local", "menu-fichier", "\"vue-local\""},
      {"fichier-recent-3", "menu-fichier", "\"fichier-recent-3\""},
      {"fichier-recent-effacer", "menu-fichier", "\"fichier-recent-effacer\""},
      {"langue-", "langue", "\"\""},
      {"aide", nullptr, nullptr},
      {"Quitter", nullptr, nullptr},
      {"Vue-local", nullptr, nullptr},
      {"fichier", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    h.shell.events.clear();
    on_menu_event(h.app, c.id);
    // Cases that expect no event wait only 30 ms. A timeout there is the expected result, so the
    // return value is ignored.
    test::pump_until([&] { return !h.shell.events.empty(); }, std::chrono::milliseconds(c.event ? 2000 : 30));
    if (!c.event) {
      EXPECT_TRUE(h.shell.events.empty());
      continue;
    }
    ASSERT_EQ(h.shell.events.size(), 1u);
    EXPECT_EQ(h.shell.events[0].first, c.event);
    EXPECT_EQ(h.shell.events[0].second, c.payload);
  }
  EXPECT_TRUE(h.shell.opened.empty());
  // "cafe" opens an https link in the shell instead of sending an event to the page.
  on_menu_event(h.app, "cafe");
  ASSERT_EQ(h.shell.opened.size(), 1u);
  EXPECT_EQ(h.shell.opened[0].rfind("https://", 0), 0u);
}

TEST(Language, SystemLanguageFromTheEnvironment) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lang;
    const char* code;
    // LANGUAGE's first entry beats LANG, and LC_ALL beats LANG. A language without texts (pt)
    // gives the code "en" but still its preferred name. C and POSIX give no name, and an empty
    // LANGUAGE is ignored. The name keeps the letter case it was given.
    const char* first;  // first preferred name, or nullptr for none
  } cases[] = {
      {"de_CH:fr_CH", nullptr, "fr_FR.UTF-8", "de", "de-CH"},
      {nullptr, nullptr, "FR_CA.UTF-8", "fr", "FR-CA"},
      {nullptr, nullptr, "pt_BR.UTF-8", "en", "pt-BR"},
      {nullptr, nullptr, "C", "en", nullptr},
      {nullptr, nullptr, "POSIX", "en", nullptr},
      {nullptr, "it_IT.UTF-8@euro", "de_DE", "it", "it-IT"},
      {nullptr, nullptr, "x", "en", "x"},
      {"", nullptr, "de_AT", "de", "de-AT"},
  };
  const char* vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
  // The four locale variables are saved here and restored after the loop, so later tests see the
  // original environment.
  std::string saved[4];
  bool had[4];
  for (int i = 0; i < 4; ++i) {
    const char* v = getenv(vars[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang));
    // LC_MESSAGES is cleared in every case so that only the three variables of the case take part.
    unsetenv("LC_MESSAGES");
    if (c.language) setenv("LANGUAGE", c.language, 1); else unsetenv("LANGUAGE");
    if (c.lc_all) setenv("LC_ALL", c.lc_all, 1); else unsetenv("LC_ALL");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(system_language(), c.code);
    auto first = preferred_ui_language();
    if (c.first) {
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(*first, c.first);
    } else {
      // The streamed value is evaluated only when the check fails, which is exactly when first
      // holds a value.
      EXPECT_FALSE(first.has_value()) << *first;
    }
  }
  for (int i = 0; i < 4; ++i) {
    if (had[i]) setenv(vars[i], saved[i].c_str(), 1); else unsetenv(vars[i]);
  }
}

TEST(Language, PreferredListKeepsOrderWithoutCodesetsOrRepeats) {
  const char* saved = getenv("LANGUAGE");
  std::string keep = saved ? saved : "";
  setenv("LANGUAGE", "de_CH.UTF-8:fr_CH:de_CH", 1);
  auto all = preferred_ui_languages();
  // The list can hold more entries than the ones checked. Only first place, a single "de-CH", the
  // presence of "fr-CH", and the removal of codesets, underscores and "C" are checked.
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0], "de-CH");
  EXPECT_EQ(std::count(all.begin(), all.end(), "de-CH"), 1);
  EXPECT_NE(std::find(all.begin(), all.end(), "fr-CH"), all.end());
  for (const auto& n : all) {
    EXPECT_EQ(n.find('.'), std::string::npos) << n;
    EXPECT_EQ(n.find('_'), std::string::npos) << n;
    EXPECT_NE(n, "C");
  }
  if (saved) setenv("LANGUAGE", keep.c_str(), 1); else unsetenv("LANGUAGE");
}

TEST(Language, LocalizedTextChoosesByExactCode) {
  // The texts are given in the order fr, en, de, it. Any code other than an exact "en", "de" or
  // "it" gives the first one.
  Localized t{"fr", "en", "de", "it"};
  EXPECT_EQ(localized_text("en", t), "en");
  EXPECT_EQ(localized_text("de", t), "de");
  EXPECT_EQ(localized_text("it", t), "it");
  for (std::string code : {"fr", "EN", "english", "", "es", "e"}) EXPECT_EQ(localized_text(code, t), "fr") << code;
}

}  // namespace
