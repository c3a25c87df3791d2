#pragma once
// The application menu drawn as a GTK menu bar with its accelerators.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <utility>

#include "langue/menu.hpp"

namespace tarnel::shell {

struct MenuActions {
  // A chosen item or check item, by id.
  std::function<void(const std::string& id)> chosen;
  // A predefined item (editing commands, window operations, about box).
  std::function<void(Predefined kind)> predefined;
};

// Reads an accelerator text such as "CmdOrCtrl+Shift+BracketRight" into a GTK
// key and modifiers. False when the text names no key this menu knows.
bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods);

// A menu bar for `menu`. Item accelerators are added to `accel`, which the
// caller attaches to the window. Predefined items get no accelerator, so the
// page keeps its own keys (Ctrl+C, Ctrl+V, Ctrl+Z in the editor and the
// terminal); services, hide, hide others and show all have no counterpart
// here and are left out.
GtkWidget* build_menu_bar(const MenuModel& menu, GtkAccelGroup* accel, const MenuActions& actions);

// The text of a menu item and the keys shown beside it ("" when none).
std::pair<std::string, std::string> menu_item_texts(GtkWidget* item);

// The about box for the menu's metadata.
void show_about(GtkWindow* parent, const AboutInfo& about);

// The program's icon (the page's assets/icon.png), read once and kept;
// nullptr when it cannot be read. Windows and the About box show it.
GdkPixbuf* program_icon();

}  // namespace tarnel::shell
