/*
 * Builds the application menu as a toolkit-free tree of MenuEntry values and hands it to the
 * shell. make_menu_model turns static tables of Localized texts into the submenus for one code,
 * with shortcut_label for the shown keys and recent_submenu for the recent list. build_app_menu
 * and set_recent share MenuState: under its mutex each records or copies the language and the
 * recent list, and each builds only after releasing it. Chosen items come back through
 * on_menu_event, which maps ids to page events; menu_text prints a model for tests, and the
 * remaining functions pick dialog texts in a language.
 */
#include "langue/menu.hpp"

#include "langue/langue.hpp"
#include "lib/app.hpp"
#include "platform/folders.hpp"

#include <cctype>
#include <utility>

namespace tarnel {
namespace {

using Kind = MenuEntry::Kind;

// A clickable row: on_menu_event receives its id, and its accel goes to the shell and is also
// turned into the shown shortcut.
struct ItemRow {
  const char* id;
  const char* accel;  // "" for none
  Localized text;
};

// A row whose action the shell performs; only its text is chosen here.
struct PredefRow {
  Predefined kind;
  Localized text;
};

// Keeps both the raw accelerator, for the shell, and its localized label, for display.
MenuEntry item(const std::string& code, const ItemRow& r) {
  MenuEntry e;
  e.kind = Kind::Item;
  e.id = r.id;
  e.accelerator = r.accel;
  e.shortcut = shortcut_label(code, r.accel);
  e.text = localized_text(code, r.text);
  return e;
}

MenuEntry predefined(const std::string& code, const PredefRow& r) {
  MenuEntry e;
  e.kind = Kind::Predefined;
  e.predefined = r.kind;
  e.text = localized_text(code, r.text);
  return e;
}

MenuEntry separator() {
  MenuEntry e;
  e.kind = Kind::Separator;
  return e;
}

// The title is used as given, so callers pass it already localized or as a fixed name.
MenuEntry submenu(std::string title) {
  MenuEntry e;
  e.kind = Kind::Submenu;
  e.text = std::move(title);
  return e;
}

const Localized kDescription{
    "éditeur léger pour développeurs : clients SFTP et FTP, fichiers locaux et distants, "
    "transferts, terminaux et assistants IA branchés sur le serveur.",
    "a lightweight editor for developers: SFTP and FTP clients, local and remote files, "
    "transfers, terminals and AI assistants connected to the server.",
    "ein schlanker Editor für Entwickler: SFTP- und FTP-Clients, lokale und entfernte Dateien, "
    "Übertragungen, Terminals und KI-Assistenten, die mit dem Server verbunden sind.",
    "un editor leggero per sviluppatori: client SFTP e FTP, file locali e remoti, "
    "trasferimenti, terminali e assistenti IA collegati al server.",
};

const Localized kCredit{
    "Conçu et développé par Vorkant.",
    "Designed and built by Vorkant.",
    "Entworfen und entwickelt von Vorkant.",
    "Progettato e sviluppato da Vorkant.",
};

const PredefRow kAbout{Predefined::About,
                       {"À propos d'Tarnel", "About Tarnel", "Über Tarnel", "Informazioni su Tarnel"}};
const ItemRow kCafe{"cafe", "",
                    {"Offrir un café…", "Buy Me a Coffee…", "Einen Kaffee spendieren …", "Offrimi un caffè…"}};
const Localized kLanguageTitle{"Langue", "Language", "Sprache", "Lingua"};
const PredefRow kServices{Predefined::Services, {"Services", "Services", "Dienste", "Servizi"}};
const PredefRow kHide{Predefined::Hide,
                      {"Masquer Tarnel", "Hide Tarnel", "Tarnel ausblenden", "Nascondi Tarnel"}};
const PredefRow kHideOthers{Predefined::HideOthers,
                            {"Masquer les autres", "Hide Others", "Andere ausblenden", "Nascondi altre"}};
const PredefRow kShowAll{Predefined::ShowAll,
                         {"Tout afficher", "Show All", "Alle einblenden", "Mostra tutte"}};
// Quit is in the application menu and, as on any Linux desktop, at the
// bottom of File; only the File entry carries Ctrl+Q.
const ItemRow kQuit{"quitter", "",
                    {"Quitter Tarnel", "Quit Tarnel", "Tarnel beenden", "Esci da Tarnel"}};
// Has the same id as kQuit, so both items reach the same "quitter" branch of on_menu_event.
const ItemRow kFileQuit{"quitter", "CmdOrCtrl+Q", {"Quitter", "Quit", "Beenden", "Esci"}};

const Localized kFileTitle{"Fichier", "File", "Datei", "File"};
// nullptr id: separator; "" id: the Open Recent submenu.
const ItemRow kFileRows[] = {
    {"fichier-nouveau", "CmdOrCtrl+N", {"Nouveau fichier", "New File", "Neue Datei", "Nuovo file"}},
    {"fichier-dossier", "CmdOrCtrl+Shift+N", {"Nouveau dossier", "New Folder", "Neuer Ordner", "Nuova cartella"}},
    {"fichier-espace", "CmdOrCtrl+T",
     {"Nouvel espace de travail", "New Workspace", "Neuer Arbeitsbereich", "Nuovo spazio di lavoro"}},
    {nullptr, "", {}},
    {"fichier-ouvrir", "CmdOrCtrl+O", {"Ouvrir…", "Open…", "Öffnen …", "Apri…"}},
    {"", "", {"Ouvrir récent", "Open Recent", "Zuletzt geöffnet", "Apri recenti"}},
    {nullptr, "", {}},
    {"fichier-fermer", "CmdOrCtrl+W", {"Fermer l'onglet", "Close Tab", "Tab schließen", "Chiudi scheda"}},
    {"fichier-fermer-espace", "CmdOrCtrl+Shift+W",
     {"Fermer l'espace de travail", "Close Workspace", "Arbeitsbereich schließen", "Chiudi spazio di lavoro"}},
    {nullptr, "", {}},
    {"fichier-enregistrer", "CmdOrCtrl+S", {"Enregistrer", "Save", "Speichern", "Salva"}},
    {"fichier-tout", "CmdOrCtrl+Alt+S", {"Tout enregistrer", "Save All", "Alle speichern", "Salva tutto"}},
    {"fichier-recharger", "",
     {"Revenir à la version enregistrée", "Revert", "Zurücksetzen", "Ripristina"}},
    {nullptr, "", {}},
    {"fichier-imprimer", "CmdOrCtrl+P", {"Imprimer…", "Print…", "Drucken …", "Stampa…"}},
};
// Its id begins with "fichier-", so on_menu_event forwards it to the page as a "menu-fichier"
// event.
const ItemRow kClearRecent{"fichier-recent-effacer", "",
                           {"Effacer le menu", "Clear Menu", "Einträge löschen", "Cancella menu"}};

const Localized kEditTitle{"Édition", "Edit", "Bearbeiten", "Modifica"};
// The editing keys stay with the page (editor, terminal, text fields): the
// menu only shows them.
struct EditRow {
  // The row's French text decides whether it is a separator; see make_menu_model.
  PredefRow row;
  // Keys shown beside the text; they are never set as an accelerator.
  const char* keys;
};
// The separator row is marked only by its empty texts; its Predefined::About kind is never read,
// because the text is checked first.
const EditRow kEditRows[] = {
    {{Predefined::Undo, {"Annuler", "Undo", "Rückgängig", "Annulla"}}, "Ctrl+Z"},
    {{Predefined::Redo, {"Rétablir", "Redo", "Wiederholen", "Ripeti"}}, "Ctrl+Shift+Z"},
    {{Predefined::About, {}}, ""},  // separator
    {{Predefined::Cut, {"Couper", "Cut", "Ausschneiden", "Taglia"}}, "Ctrl+X"},
    {{Predefined::Copy, {"Copier", "Copy", "Kopieren", "Copia"}}, "Ctrl+C"},
    {{Predefined::Paste, {"Coller", "Paste", "Einfügen", "Incolla"}}, "Ctrl+V"},
    {{Predefined::SelectAll, {"Tout sélectionner", "Select All", "Alles auswählen", "Seleziona tutto"}}, "Ctrl+A"},
};

const Localized kViewTitle{"Affichage", "View", "Ansicht", "Visualizza"};
// Every id begins with "vue-", so on_menu_event forwards these items as "menu-fichier" events like
// the File items.
const ItemRow kViewRows[] = {
    {"vue-local", "CmdOrCtrl+1", {"Fichiers locaux", "Local Files", "Lokale Dateien", "File locali"}},
    {"vue-distant", "CmdOrCtrl+2", {"Fichiers distants", "Remote Files", "Entfernte Dateien", "File remoti"}},
    {"vue-rechercher", "CmdOrCtrl+Shift+F",
     {"Rechercher dans les fichiers", "Find in Files", "In Dateien suchen", "Cerca nei file"}},
    {"vue-barre", "CmdOrCtrl+Alt+B",
     {"Afficher / masquer la barre latérale", "Show / Hide Sidebar", "Seitenleiste ein-/ausblenden",
      "Mostra / nascondi barra laterale"}},
    {nullptr, "", {}},
    {"vue-symboles", "CmdOrCtrl+Shift+O",
     {"Aller au symbole…", "Go to Symbol…", "Gehe zu Symbol …", "Vai al simbolo…"}},
    {"vue-plan", "CmdOrCtrl+Alt+O", {"Plan du fichier", "File Outline", "Dateiübersicht", "Struttura del file"}},
    {"vue-apercu", "CmdOrCtrl+Shift+V",
     {"Aperçu Markdown", "Markdown Preview", "Markdown-Vorschau", "Anteprima Markdown"}},
    {nullptr, "", {}},
    {"vue-diviser", "CmdOrCtrl+Backslash", {"Diviser à droite", "Split Right", "Rechts teilen", "Dividi a destra"}},
    {"vue-terminal", "Ctrl+Shift+Backquote",
     {"Nouveau terminal", "New Terminal", "Neues Terminal", "Nuovo terminale"}},
    {nullptr, "", {}},
    {"vue-onglet-suivant", "CmdOrCtrl+Shift+BracketRight",
     {"Onglet suivant", "Next Tab", "Nächster Tab", "Scheda successiva"}},
    {"vue-onglet-precedent", "CmdOrCtrl+Shift+BracketLeft",
     {"Onglet précédent", "Previous Tab", "Vorheriger Tab", "Scheda precedente"}},
};

const Localized kWindowTitle{"Fenêtre", "Window", "Fenster", "Finestra"};
const PredefRow kWindowRows[] = {
    {Predefined::Minimize, {"Réduire", "Minimize", "Minimieren", "Riduci a icona"}},
    {Predefined::Maximize, {"Agrandir", "Maximize", "Maximieren", "Massimizza"}},
    {Predefined::FullScreen, {"Plein écran", "Full Screen", "Vollbild", "Schermo intero"}},
};

// Key names as printed on the keys of each language's keyboards.
const Localized kCtrlKey{"Ctrl", "Ctrl", "Strg", "Ctrl"};
// Key names are chosen by the menu code, so a French menu shows "Ctrl+Maj+`" for
// Ctrl+Shift+Backquote.
const Localized kShiftKey{"Maj", "Shift", "Umschalt", "Maiusc"};
const Localized kAltKey{"Alt", "Alt", "Alt", "Alt"};

const Localized kDialogOpenTitle{"Ouvrir", "Open", "Öffnen", "Apri"};
const Localized kDialogSaveTitle{"Enregistrer", "Save", "Speichern", "Salva"};
const Localized kDialogFolderTitle{"Choisir un dossier", "Choose a Folder", "Ordner wählen", "Scegli una cartella"};
// The underscore marks the mnemonic letter, which may differ between languages ("Ö_ffnen",
// "A_nnulla").
const Localized kDialogOpenButton{"_Ouvrir", "_Open", "Ö_ffnen", "_Apri"};
const Localized kDialogSaveButton{"_Enregistrer", "_Save", "_Speichern", "_Salva"};
const Localized kDialogCancelButton{"_Annuler", "_Cancel", "_Abbrechen", "A_nnulla"};

const Localized kQuitQuestion{"La fenêtre de Tarnel ne répond pas", "The Tarnel window is not responding",
                              "Das Fenster von Tarnel antwortet nicht", "La finestra di Tarnel non risponde"};
const Localized kQuitDetail{
    "Elle n'a pas encore répondu à la demande de quitter. Quitter maintenant perd les modifications non "
    "enregistrées ; si vous attendez, elle pourra encore poser sa propre question.",
    "It has not answered the request to quit yet. Quitting now loses unsaved changes; if you wait, it can "
    "still ask its own question.",
    "Es hat auf die Aufforderung zum Beenden noch nicht geantwortet. Jetzt beenden verwirft nicht gesicherte "
    "Änderungen; beim Warten kann es noch selbst nachfragen.",
    "Non ha ancora risposto alla richiesta di uscire. Uscire ora fa perdere le modifiche non salvate; "
    "attendendo, potrà ancora porre la sua domanda."};
const Localized kQuitWaitButton{"_Attendre", "_Wait", "_Warten", "_Attendi"};
const Localized kQuitAnywayButton{"_Quitter quand même", "_Quit anyway", "_Trotzdem beenden", "_Esci comunque"};

const Localized kAlreadyRunning{"Tarnel est déjà lancé pour cet utilisateur.",
                                 "Tarnel is already running for this user.",
                                 "Tarnel läuft für diesen Benutzer bereits.",
                                 "Tarnel è già in esecuzione per questo utente."};
const Localized kAlreadyRunningDetail{
    "Sa fenêtre est dans une autre session ou sur un autre écran : utilisez-la, ou quittez-la avant de "
    "relancer Tarnel ici.",
    "Its window is in another session or on another display: use it, or quit it before starting Tarnel here.",
    "Sein Fenster ist in einer anderen Sitzung oder auf einem anderen Bildschirm: Verwenden Sie es oder "
    "beenden Sie es, bevor Sie Tarnel hier starten.",
    "La sua finestra è in un'altra sessione o su un altro schermo: usatela, oppure chiudetela prima di "
    "avviare Tarnel qui."};

// Items get the ids "fichier-recent-0", "fichier-recent-1" and so on in list order, so an id maps
// back to a path by its index. Three paths give three items, a separator and Clear Menu; an empty
// list gives only Clear Menu, disabled.
MenuEntry recent_submenu(const std::string& code, const std::string& title,
                         const std::vector<std::string>& recent) {
  MenuEntry sub = submenu(title);
  for (std::size_t i = 0; i < recent.size(); ++i) {
    MenuEntry e;
    e.kind = Kind::Item;
    e.id = "fichier-recent-" + std::to_string(i);
    e.text = recent_label(recent[i]);
    sub.entries.push_back(std::move(e));
  }
  if (!recent.empty()) sub.entries.push_back(separator());
  MenuEntry clear = item(code, kClearRecent);
  clear.enabled = !recent.empty();
  sub.entries.push_back(std::move(clear));
  return sub;
}

}  // namespace

// Names used by menu_text; the "?" after the switch is reached only for a value outside the
// enumerators.
const char* predefined_name(Predefined p) {
  switch (p) {
    case Predefined::About: return "about";
    case Predefined::Services: return "services";
    case Predefined::Hide: return "hide";
    case Predefined::HideOthers: return "hide-others";
    case Predefined::ShowAll: return "show-all";
    case Predefined::Undo: return "undo";
    case Predefined::Redo: return "redo";
    case Predefined::Cut: return "cut";
    case Predefined::Copy: return "copy";
    case Predefined::Paste: return "paste";
    case Predefined::SelectAll: return "select-all";
    case Predefined::Minimize: return "minimize";
    case Predefined::Maximize: return "maximize";
    case Predefined::FullScreen: return "full-screen";
  }
  return "?";
}

// Splits at the last "/". With home "/home/ana", "/home/ana/src/a.c" gives "a.c — ~/src" and
// "/home/ana/a.c" gives "a.c — ~". A path without "/", or a file in "/", has an empty folder and
// shows "/".
std::string recent_label(const std::string& path) {
  auto slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "" : path.substr(0, slash);
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string home = folders::home_folder();
  // The home folder is shortened only as a whole folder: /home/anabel is not
  // below /home/ana.
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  std::string shown;
  // When home is "/", every non-empty folder counts as below it and the whole folder follows the
  // "~": "/etc/x" gives "x — ~/etc".
  if (!home.empty() && (folder == home || folder.rfind(home + "/", 0) == 0 ||
                        (home == "/" && !folder.empty()))) {
    shown = "~" + (home == "/" ? folder : folder.substr(home.size()));
  } else if (folder.empty()) {
    shown = "/";
  } else {
    shown = folder;
  }
  return name + " — " + shown;
}

// Parts before the last "+" are modifiers and the last part is the key. Unknown modifiers are
// dropped, and the output order is fixed whatever the order in the text. For example,
// "CmdOrCtrl+Alt+S" in German gives "Strg+Alt+S".
std::string shortcut_label(const std::string& code, const std::string& accelerator) {
  if (accelerator.empty()) return "";
  bool ctrl = false, shift = false, alt = false;
  std::string key;
  std::size_t start = 0;
  while (true) {
    auto plus = accelerator.find('+', start);
    std::string part = accelerator.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (plus == std::string::npos) {
      key = part;
      break;
    }
    if (part == "CmdOrCtrl" || part == "Ctrl" || part == "Control") ctrl = true;
    else if (part == "Shift") shift = true;
    else if (part == "Alt") alt = true;
    start = plus + 1;
  }
  // The key as printed on it: the unshifted symbol, whatever Shift makes of it.
  static const std::pair<const char*, const char*> kKeys[] = {
      {"Backslash", "\\"}, {"Backquote", "`"}, {"BracketRight", "]"}, {"BracketLeft", "["}};
  for (const auto& [name, glyph] : kKeys) {
    if (key == name) key = glyph;
  }
  // Only a one-character key is upper-cased ("a" gives "A"); longer names stay as written.
  if (key.size() == 1) key[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[0])));
  std::string out;
  if (ctrl) out += localized_text(code, kCtrlKey) + "+";
  if (shift) out += localized_text(code, kShiftKey) + "+";
  if (alt) out += localized_text(code, kAltKey) + "+";
  return out + key;
}

// Pushes the five submenus in the order application, File, Edit, View, Window. A language check
// item is ticked only when its code equals code, so a code outside LANGUAGES ticks none while
// localized_text still gives French texts.
MenuModel make_menu_model(const std::string& code, const std::vector<std::string>& recent) {
  MenuModel m;
  m.language = code;
  m.about.name = "Tarnel";
  m.about.version = TARNEL_VERSION;
  m.about.credits = localized_text(code, kDescription) + "\n\n" + localized_text(code, kCredit);
  m.about.authors = "Vorkant";
  // This field is the same French text in every language.
  m.about.comments = "Espace de travail et éditeur pour serveurs distants";
  m.about.copyright = "© 2026 Vorkant";
  m.about.website = "https://vorkant.ch/tarnel/";
  m.about.website_label = "vorkant.ch";

  MenuEntry languages = submenu(localized_text(code, kLanguageTitle));
  for (const auto& lang : LANGUAGES) {
    MenuEntry e;
    e.kind = Kind::Check;
    e.id = "langue-" + std::string(lang.code);
    e.text = std::string(lang.native_name);
    e.checked = code == lang.code;
    languages.entries.push_back(std::move(e));
  }

  MenuEntry app = submenu("Tarnel");
  app.entries.push_back(predefined(code, kAbout));
  app.entries.push_back(item(code, kCafe));
  app.entries.push_back(separator());
  app.entries.push_back(std::move(languages));
  app.entries.push_back(separator());
  app.entries.push_back(predefined(code, kServices));
  app.entries.push_back(separator());
  app.entries.push_back(predefined(code, kHide));
  app.entries.push_back(predefined(code, kHideOthers));
  app.entries.push_back(predefined(code, kShowAll));
  app.entries.push_back(separator());
  app.entries.push_back(item(code, kQuit));

  MenuEntry file = submenu(localized_text(code, kFileTitle));
  for (const auto& r : kFileRows) {
    // A null id gives a separator, an empty id gives the Open Recent submenu titled from the row's
    // text, and any other id gives an item.
    if (!r.id) file.entries.push_back(separator());
    else if (!*r.id) file.entries.push_back(recent_submenu(code, localized_text(code, r.text), recent));
    else file.entries.push_back(item(code, r));
  }
  file.entries.push_back(separator());
  file.entries.push_back(item(code, kFileQuit));

  MenuEntry edit = submenu(localized_text(code, kEditTitle));
  for (const auto& r : kEditRows) {
    if (r.row.text.fr.empty()) {
      edit.entries.push_back(separator());
    } else {
      MenuEntry e = predefined(code, r.row);
      // Only the shown label is set here; the accelerator stays empty, as the comment above
      // EditRow requires.
      e.shortcut = shortcut_label(code, r.keys);
      edit.entries.push_back(std::move(e));
    }
  }

  MenuEntry view = submenu(localized_text(code, kViewTitle));
  for (const auto& r : kViewRows) {
    if (!r.id) view.entries.push_back(separator());
    else view.entries.push_back(item(code, r));
  }

  MenuEntry window = submenu(localized_text(code, kWindowTitle));
  for (const auto& r : kWindowRows) window.entries.push_back(predefined(code, r));

  m.submenus.push_back(std::move(app));
  m.submenus.push_back(std::move(file));
  m.submenus.push_back(std::move(edit));
  m.submenus.push_back(std::move(view));
  m.submenus.push_back(std::move(window));
  return m;
}

namespace {

// Appends one line for the entry, indented two spaces per depth, then recurses into its children
// at depth + 1. A File item prints as "  item fichier-nouveau \"New File\" CmdOrCtrl+N shows
// \"Ctrl+N\"".
void entry_text(const MenuEntry& e, int depth, std::string& out) {
  out.append(static_cast<std::size_t>(depth) * 2, ' ');
  switch (e.kind) {
    case Kind::Separator:
      out += "separator";
      break;
    case Kind::Submenu:
      out += "submenu \"" + e.text + "\"";
      break;
    case Kind::Predefined:
      out += std::string("predefined ") + predefined_name(e.predefined) + " \"" + e.text + "\"";
      break;
    case Kind::Item:
    case Kind::Check:
      out += (e.kind == Kind::Item ? "item " : "check ") + e.id + " \"" + e.text + "\"";
      if (!e.accelerator.empty()) out += " " + e.accelerator;
      if (e.checked) out += " checked";
      break;
  }
  if (!e.shortcut.empty()) out += " shows \"" + e.shortcut + "\"";
  if (!e.enabled) out += " disabled";
  out += "\n";
  for (const auto& child : e.entries) entry_text(child, depth + 1, out);
}

}  // namespace

std::string menu_text(const MenuModel& menu) {
  std::string out;
  // Each top-level submenu starts at depth 0, so its entries are indented by two spaces.
  for (const auto& s : menu.submenus) entry_text(s, 0, out);
  return out;
}

// Records the code before building, so a failed installation still leaves it as the menu language.
// The recent list is copied out so the build and installation run without the lock.
std::optional<std::string> build_app_menu(App& app, const std::string& code) {
  std::vector<std::string> recent;
  {
    auto& st = menu_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.language = code;
    recent = st.recent;
  }
  MenuModel model = make_menu_model(code, recent);
  try {
    app.shell().install_menu(model);
  } catch (const std::exception& e) {
    // Any std::exception from the shell becomes the returned text, and no exception leaves the
    // function.
    return std::string(e.what());
  }
  return std::nullopt;
}

// Reads the language under the same lock that replaces the list, then releases it before
// build_app_menu, which takes the non-recursive mutex again. When no code is recorded, the system
// language is used and build_app_menu then records it.
std::optional<std::string> set_recent(App& app, std::vector<std::string> paths) {
  std::string language;
  {
    auto& st = menu_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    st.recent = std::move(paths);
    language = st.language;
  }
  return build_app_menu(app, language.empty() ? system_language() : language);
}

FileDialogTexts file_dialog_texts(const std::string& code) {
  // The values follow the field order of FileDialogTexts, so the two must change together.
  return {localized_text(code, kDialogOpenTitle),   localized_text(code, kDialogSaveTitle),
          localized_text(code, kDialogFolderTitle), localized_text(code, kDialogOpenButton),
          localized_text(code, kDialogSaveButton),  localized_text(code, kDialogCancelButton)};
}

QuitQuestionTexts quit_question_texts(const std::string& code) {
  return {"Tarnel", localized_text(code, kQuitQuestion), localized_text(code, kQuitDetail),
          localized_text(code, kQuitWaitButton), localized_text(code, kQuitAnywayButton)};
}

AlreadyRunningTexts already_running_texts(const std::string& code) {
  return {localized_text(code, kAlreadyRunning), localized_text(code, kAlreadyRunningDetail)};
}

// Matches exact ids first, then prefixes. "langue-de" emits "langue" with "de", because substr(7)
// drops the seven-character prefix. Recent items such as "fichier-recent-2" go out whole as
// "menu-fichier".
void on_menu_event(App& app, const std::string& id) {
  auto starts = [&](const char* prefix) { return id.rfind(prefix, 0) == 0; };
  if (id == "quitter") {
    app.emit("quitter", Json(nullptr));
  } else if (id == "cafe") {
    try {
      app.shell().open_uri(kDonationPage);
    } catch (...) {
      // No browser or no handler: nothing to tell the user.
    }
  } else if (starts("fichier-") || starts("vue-")) {
    app.emit("menu-fichier", Json(id));
  } else if (starts("langue-")) {
    app.emit("langue", Json(id.substr(7)));
  }
}

}  // namespace tarnel
