/*
 * Builds a GTK menu bar from the menu model and reads its items back. add_entries walks the
 * entries recursively, dropping leading, doubled and trailing separators and the left-out
 * predefined kinds, and ties each clickable item to a heap Chosen carrying the actions and its id
 * or kind, which GTK frees with the item's handler. parse_accelerator turns the model's key texts
 * into GTK keys for the shared accel group. menu_item_texts reads back the labels new_item built,
 * and program_icon and show_about supply the window icon and About box.
 */
#include "shell/menu_bar.hpp"

#include "shell/page_files.hpp"

#include <memory>
#include <sstream>
#include <vector>

namespace tarnel::shell {
namespace {

// What an item hands back when activated: its own copy of the actions, and its id or, when
// is_predefined, its kind.
struct Chosen {
  MenuActions actions;
  std::string id;
  bool is_predefined = false;
  Predefined kind = Predefined::About;
};

void on_activate(GtkMenuItem*, gpointer data) {
  auto* c = static_cast<Chosen*>(data);
  // An action left empty makes the item do nothing.
  if (c->is_predefined) {
    if (c->actions.predefined) c->actions.predefined(c->kind);
  } else if (c->actions.chosen) {
    c->actions.chosen(c->id);
  }
}

void connect(GtkWidget* item, Chosen* c) {
  // The notifier deletes the Chosen when the handler is disconnected, as happens when the item is
  // destroyed, so each item owns its own.
  g_signal_connect_data(item, "activate", G_CALLBACK(on_activate), c,
                        [](gpointer data, GClosure*) { delete static_cast<Chosen*>(data); },
                        GConnectFlags(0));
}

bool left_out(Predefined p) {
  return p == Predefined::Services || p == Predefined::Hide || p == Predefined::HideOthers ||
         p == Predefined::ShowAll;
}

// An item showing its text and, at its right end, the keys that choose it.
GtkWidget* new_item(const MenuEntry& e) {
  // Without shortcut text a plain label item is enough; menu_item_texts reads both forms.
  if (e.shortcut.empty()) return gtk_menu_item_new_with_label(e.text.c_str());
  GtkWidget* w = gtk_menu_item_new();
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 24);
  GtkWidget* text = gtk_label_new(e.text.c_str());
  gtk_label_set_xalign(GTK_LABEL(text), 0);
  // The text label takes the free width, pushing the dimmed keys label to the right end.
  gtk_widget_set_hexpand(text, TRUE);
  GtkWidget* keys = gtk_label_new(e.shortcut.c_str());
  gtk_label_set_xalign(GTK_LABEL(keys), 1);
  gtk_style_context_add_class(gtk_widget_get_style_context(keys), "dim-label");
  gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
  gtk_box_pack_end(GTK_BOX(box), keys, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(w), box);
  return w;
}

void add_entries(GtkMenuShell* shell, const std::vector<MenuEntry>& entries, GtkAccelGroup* accel,
                 const MenuActions& actions) {
  // Example: Separator, Hide, Separator, Copy yields only Copy: Hide is skipped by continue, which
  // leaves last_separator unchanged.
  bool last_separator = true;  // no separator at the top or twice in a row
  for (const auto& e : entries) {
    GtkWidget* w = nullptr;
    switch (e.kind) {
      case MenuEntry::Kind::Separator:
        if (last_separator) continue;
        w = gtk_separator_menu_item_new();
        break;
      case MenuEntry::Kind::Submenu: {
        w = gtk_menu_item_new_with_label(e.text.c_str());
        GtkWidget* sub = gtk_menu_new();
        // Every submenu shares the bar's accel group, so accelerators of nested items work from
        // the window.
        gtk_menu_set_accel_group(GTK_MENU(sub), accel);
        add_entries(GTK_MENU_SHELL(sub), e.entries, accel, actions);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        break;
      }
      case MenuEntry::Kind::Predefined:
        if (left_out(e.predefined)) continue;
        w = new_item(e);
        connect(w, new Chosen{actions, "", true, e.predefined});
        break;
      case MenuEntry::Kind::Check:
        w = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Set before connecting: setting it emits "activate".
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), e.checked);
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(w), TRUE);
        connect(w, new Chosen{actions, e.id});
        break;
      case MenuEntry::Kind::Item: {
        w = new_item(e);
        guint key = 0;
        GdkModifierType mods{};
        // A text that does not parse leaves the item without keys rather than failing the menu.
        if (!e.accelerator.empty() && parse_accelerator(e.accelerator, &key, &mods)) {
          gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
        }
        connect(w, new Chosen{actions, e.id});
        break;
      }
    }
    // Entries without an id are named after their predefined kind.
    gtk_widget_set_name(w, e.id.empty() ? predefined_name(e.predefined) : e.id.c_str());
    gtk_widget_set_sensitive(w, e.enabled);
    gtk_menu_shell_append(shell, w);
    last_separator = e.kind == MenuEntry::Kind::Separator;
  }
  // No separator at the bottom either (left-out entries can leave one there).
  GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
  GList* last = g_list_last(children);
  // Since no two separators follow each other, removing the last child is enough.
  if (last && GTK_IS_SEPARATOR_MENU_ITEM(last->data)) gtk_widget_destroy(GTK_WIDGET(last->data));
  g_list_free(children);
}

}  // namespace

bool parse_accelerator(const std::string& text, guint* key, GdkModifierType* mods) {
  std::vector<std::string> parts;
  std::stringstream ss(text);
  std::string part;
  while (std::getline(ss, part, '+')) parts.push_back(part);
  // Empty text splits into no parts.
  if (parts.empty()) return false;
  unsigned m = 0;
  // Every part but the last must be a known modifier; any other word fails the whole text.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const auto& p = parts[i];
    if (p == "CmdOrCtrl" || p == "Ctrl" || p == "Control") m |= GDK_CONTROL_MASK;
    else if (p == "Shift") m |= GDK_SHIFT_MASK;
    else if (p == "Alt") m |= GDK_MOD1_MASK;
    else return false;
  }
  bool shift = m & GDK_SHIFT_MASK;
  const std::string& k = parts.back();
  guint v = 0;
  if (k.size() == 1 && std::isalpha(static_cast<unsigned char>(k[0]))) {
    // Letters are taken as lowercase: "Ctrl+S" gives the keyval of s with Control.
    v = gdk_unicode_to_keyval(static_cast<guint32>(std::tolower(static_cast<unsigned char>(k[0]))));
  } else if (k.size() == 1 && std::isdigit(static_cast<unsigned char>(k[0]))) {
    // Digits map onto consecutive key values from GDK_KEY_0: "Alt+3" gives GDK_KEY_3 with Alt.
    v = GDK_KEY_0 + static_cast<guint>(k[0] - '0');
  } else if (k == "Backslash") {
    v = GDK_KEY_backslash;
  } else if (k == "Backquote") {
    // Under Shift the key of a US layout gives the tilde, and the key event
    // carries that keyval. (The menu writes the key as printed: `.)
    v = shift ? GDK_KEY_asciitilde : GDK_KEY_grave;
  } else if (k == "BracketRight") {
    // Example: "CmdOrCtrl+Shift+BracketRight" gives braceright with Control and Shift.
    v = shift ? GDK_KEY_braceright : GDK_KEY_bracketright;
  } else if (k == "BracketLeft") {
    v = shift ? GDK_KEY_braceleft : GDK_KEY_bracketleft;
  } else {
    return false;
  }
  *key = v;
  *mods = static_cast<GdkModifierType>(m);
  return true;
}

GtkWidget* build_menu_bar(const MenuModel& menu, GtkAccelGroup* accel, const MenuActions& actions) {
  GtkWidget* bar = gtk_menu_bar_new();
  // The model's top-level submenus become the bar's entries.
  add_entries(GTK_MENU_SHELL(bar), menu.submenus, accel, actions);
  return bar;
}

std::pair<std::string, std::string> menu_item_texts(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  if (GTK_IS_LABEL(child)) return {gtk_label_get_text(GTK_LABEL(child)), ""};
  std::pair<std::string, std::string> out;
  if (GTK_IS_BOX(child)) {
    GList* parts = gtk_container_get_children(GTK_CONTAINER(child));
    // new_item packs the text label first and the keys label second, so the children list gives
    // them in that order.
    if (parts && GTK_IS_LABEL(parts->data)) out.first = gtk_label_get_text(GTK_LABEL(parts->data));
    if (parts && parts->next && GTK_IS_LABEL(parts->next->data)) {
      out.second = gtk_label_get_text(GTK_LABEL(parts->next->data));
    }
    g_list_free(parts);
  }
  return out;
}

GdkPixbuf* program_icon() {
  // The lambda runs on the first call only; the pixbuf, or nullptr, is kept for the program's
  // lifetime.
  static GdkPixbuf* const icon = [] {
    GBytes* bytes = page::lookup("assets/icon.png");
    if (!bytes) return static_cast<GdkPixbuf*>(nullptr);
    GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
    // A decoding failure is not reported; pix is then nullptr.
    GdkPixbuf* pix = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    g_bytes_unref(bytes);
    return pix;
  }();
  return icon;
}

void show_about(GtkWindow* parent, const AboutInfo& about) {
  // The authors property takes a nullptr-terminated array of strings; here it holds one entry.
  const gchar* authors[] = {about.authors.c_str(), nullptr};
  gtk_show_about_dialog(parent, "logo", program_icon(), "program-name", about.name.c_str(), "version", about.version.c_str(),
                        "comments", about.credits.c_str(), "authors", authors, "copyright",
                        about.copyright.c_str(), "website", about.website.c_str(), "website-label",
                        about.website_label.c_str(), nullptr);
}

}  // namespace tarnel::shell
