#pragma once
// The application menu as a model (built without any toolkit, rendered by the
// shell), the state behind it (menu language, recent list), and the handling
// of chosen items.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnel {

class App;

// Standard entries whose action belongs to the shell.
enum class Predefined {
  About, Services, Hide, HideOthers, ShowAll,
  Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, FullScreen,
};
const char* predefined_name(Predefined p);

struct MenuEntry {
  enum class Kind { Item, Check, Predefined, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;           // Item, Check
  std::string text;         // Item, Check, Predefined; the title of a Submenu
  std::string accelerator;  // Item; empty for none ("CmdOrCtrl+Shift+N")
  std::string shortcut;     // the keys as shown beside the text ("Ctrl+Shift+]"), or ""
  bool enabled = true;
  bool checked = false;     // Check
  Predefined predefined = Predefined::About;
  std::vector<MenuEntry> entries;  // Submenu

  bool operator==(const MenuEntry&) const = default;
};

// What the about box shows.
struct AboutInfo {
  std::string name, version, credits, authors, comments, copyright, website, website_label;

  bool operator==(const AboutInfo&) const = default;
};

struct MenuModel {
  std::string language;             // the code it was built in
  std::vector<MenuEntry> submenus;  // application, File, Edit, View, Window
  AboutInfo about;

  bool operator==(const MenuModel&) const = default;
};

// One line per entry, indented by depth: for comparing menus in tests.
std::string menu_text(const MenuModel& menu);

// The menu state: the code of the last build and the page's recent list. The
// lock is held only to copy or replace them, never across a build.
struct MenuState {
  std::mutex mutex;
  std::string language;
  std::vector<std::string> recent;
};
MenuState& menu_state();

inline constexpr const char* kDonationPage = "https://vorkant.ch/tarnel/cafe/";

// The text of an Open Recent item: "name — folder", the home folder shown as
// "~" when the folder is the home folder or lies below it.
std::string recent_label(const std::string& path);

// The keys of an accelerator text as a user presses them, in a language:
// modifiers first in the order Ctrl, Shift, Alt, then the key as printed on
// it ("CmdOrCtrl+Shift+BracketRight" gives "Ctrl+Shift+]", in German
// "Strg+Umschalt+]"). Empty for an empty text.
std::string shortcut_label(const std::string& code, const std::string& accelerator);

// The whole menu for a code and a recent list.
MenuModel make_menu_model(const std::string& code, const std::vector<std::string>& recent);

// Records the code as the menu language, builds the menu from it and the
// recent list, and installs it through the shell. Returns the error text of a
// failed installation (the previous menu then stays).
std::optional<std::string> build_app_menu(App& app, const std::string& code);

// Replaces the recent list and rebuilds in the menu language (or the system
// language while none is recorded).
std::optional<std::string> set_recent(App& app, std::vector<std::string> paths);

// The language of the menu: the recorded code, or the system language while
// none is recorded. The window's own dialogs speak it too.
std::string menu_language();

// Texts of the native file dialogs in a language; the buttons carry their
// mnemonic ("_Open").
struct FileDialogTexts {
  std::string open_title, save_title, folder_title, open_button, save_button, cancel_button;
};
FileDialogTexts file_dialog_texts(const std::string& code);

// Texts of the window's own question when its page does not answer a quit
// request in time; the buttons carry their mnemonic.
struct QuitQuestionTexts {
  std::string title, question, detail, wait_button, quit_button;
};
QuitQuestionTexts quit_question_texts(const std::string& code);

// What a launch says when another copy of the program runs on the same data
// folder where this launch cannot reach it (another session bus or display):
// the message (also written to standard error) and its detail.
struct AlreadyRunningTexts {
  std::string message, detail;
};
AlreadyRunningTexts already_running_texts(const std::string& code);

// The label of an item the program keeps in the desktop's keyring, in the
// menu language: what the keyring's own window shows for it.
enum class KeyringItem { Password, SshKey };
std::string keyring_label(KeyringItem item, const std::string& name);

// Passes a chosen item to the page: "quitter", "menu-fichier" or "langue";
// "cafe" opens the donation page; other ids are ignored.
void on_menu_event(App& app, const std::string& id);

}  // namespace tarnel
