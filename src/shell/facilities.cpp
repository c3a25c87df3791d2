/*
 * The shell's facilities that a page's request can reach: file dialogs, the desktop's application
 * chooser, opening addresses and paths with the default handler, showing a path in the file
 * manager, window metrics and closing, dragging files out, drops of outside files, and the PRIMARY
 * selection's text. run_facility picks the facility by request name. Quick ones answer at once.
 * Dialogs, the reveal and the selection move the ReplySink into a heap record that a GTK or D-Bus
 * callback later resolves and frees. A DropState attached to each view follows one outside drag at
 * a time across the four drag signals.
 */
#include "shell/facilities.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "langue/menu.hpp"
#include "langue/ui_language.hpp"
#include "lib/command.hpp"
#include "platform/opener.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_files.hpp"

namespace tarnel::shell {
namespace {

// The string at `key`; a missing key, a non-object `args` or a value of another type throws a
// CommandError naming the key, which run_facility turns into the reply's rejection.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    throw CommandError(std::string("argument « ") + key + " » manquant ou invalide");
  }
  return args[key].get<std::string>();
}

// Empty both when the key is absent and when it holds an empty or non-string value, so callers
// treat all of these as "use the default".
std::string opt_text(const Json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string()) return args[key].get<std::string>();
  return {};
}

// True only for a JSON boolean true: the string "true" or the number 1 gives false.
bool flag(const Json& args, const char* key) {
  return args.is_object() && args.contains(key) && args[key].is_boolean() && args[key].get<bool>();
}

// Empty on success; otherwise the GError's message, or "échec" when GIO gave none. The launch
// context passes through restore_user_language before the launch.
std::string launch_uri(const std::string& uri) {
  GError* error = nullptr;
  GdkAppLaunchContext* ctx = gdk_display_get_app_launch_context(gdk_display_get_default());
  restore_user_language(G_APP_LAUNCH_CONTEXT(ctx));
  gboolean ok = g_app_info_launch_default_for_uri(uri.c_str(), G_APP_LAUNCH_CONTEXT(ctx), &error);
  g_object_unref(ctx);
  if (ok) return {};
  std::string text = error ? error->message : "échec";
  g_clear_error(&error);
  return text;
}

// Returns the path unchanged. An empty or relative path throws, and so does one that does not
// exist; with an error_code, exists() returns false on a failure, so a path it cannot check counts
// as not found.
std::string absolute_existing(const std::string& path) {
  std::error_code ec;
  std::filesystem::path p(path);
  if (path.empty() || !p.is_absolute()) throw CommandError("Chemin non absolu : " + path);
  if (!std::filesystem::exists(p, ec)) throw CommandError("Chemin introuvable : " + path);
  return path;
}

std::string file_uri(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(f);
  std::string s(uri);
  g_free(uri);
  g_object_unref(f);
  return s;
}

// --- dialogs ---------------------------------------------------------------

void add_filters(GtkFileChooser* chooser, const Json& args) {
  // Each object in args.filters becomes one named filter. Entries that are not objects and
  // extensions that are not strings are skipped, and with no "filters" array the chooser stays
  // unfiltered.
  if (!args.is_object() || !args.contains("filters") || !args["filters"].is_array()) return;
  for (const auto& f : args["filters"]) {
    if (!f.is_object()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
    if (f.contains("extensions") && f["extensions"].is_array()) {
      for (const auto& e : f["extensions"]) {
        if (!e.is_string()) continue;
        std::string ext = e.get<std::string>();
        if (ext == "*") {
          gtk_file_filter_add_pattern(filter, "*");
          continue;
        }
        // Patterns match case-sensitively: accept both cases of each letter.
        std::string pattern = "*.";
        // Worked example: "Jpg" gives "*.[jJ][pP][gG]", and "tar.gz" gives
        // "*.[tT][aA][rR].[gG][zZ]": only letters are doubled, while dots and digits stay as they
        // are.
        for (char c : ext) {
          if (g_ascii_isalpha(c)) {
            pattern += '[';
            pattern += g_ascii_tolower(c);
            pattern += g_ascii_toupper(c);
            pattern += ']';
          } else {
            pattern += c;
          }
        }
        gtk_file_filter_add_pattern(filter, pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

// Lives from show_dialog until the response. It owns the reply and the one reference to the native
// dialog.
struct DialogCall {
  GtkFileChooserNative* dialog;
  std::unique_ptr<ReplySink> reply;
  bool multiple;
};

// Null on cancel or close; a list of paths when `multiple`; otherwise the first path, or null if
// GTK gave none. The record is freed here, so each dialog answers once.
void on_dialog_response(GtkNativeDialog* d, gint response, gpointer data) {
  auto* call = static_cast<DialogCall*>(data);
  Json answer(nullptr);
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
    Json list = Json::array();
    for (GSList* l = files; l; l = l->next) list.push_back(static_cast<char*>(l->data));
    g_slist_free_full(files, g_free);
    if (call->multiple) {
      answer = list;
    } else if (!list.empty()) {
      answer = list[0];
    }
  }
  call->reply->resolve(to_json_text(answer));
  g_object_unref(call->dialog);
  delete call;
}

void show_dialog(WebWindow& window, bool save, const Json& args, std::unique_ptr<ReplySink> reply) {
  // Folder picking and multiple selection apply only to opening; a save dialog ignores both flags.
  bool directory = !save && flag(args, "directory");
  bool multiple = !save && flag(args, "multiple");
  const FileDialogTexts texts = file_dialog_texts(menu_language());
  std::string title = opt_text(args, "title");
  if (title.empty()) title = save ? texts.save_title : (directory ? texts.folder_title : texts.open_title);
  GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                     : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                  : GTK_FILE_CHOOSER_ACTION_OPEN);
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window.window(), action, 
      (save ? texts.save_button : texts.open_button).c_str(), texts.cancel_button.c_str());
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  std::string def = opt_text(args, "defaultPath");
  // A folder opens the chooser there. A file path opens its parent folder and then, for a save,
  // fills in the name ("/home/u/a.txt" gives folder "/home/u" and name "a.txt"); for an open, it
  // preselects the file only when it exists.
  if (!def.empty()) {
    std::error_code ec;
    std::filesystem::path p(def);
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, def.c_str());
    } else {
      if (p.has_parent_path() && std::filesystem::is_directory(p.parent_path(), ec)) {
        gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      }
      if (save) {
        gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
      } else if (std::filesystem::exists(p, ec)) {
        gtk_file_chooser_set_filename(chooser, def.c_str());
      }
    }
  }
  add_filters(chooser, args);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  // From here the record owns the reply; on_dialog_response resolves it and deletes the record.
  auto* call = new DialogCall{dialog, std::move(reply), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(on_dialog_response), call);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

// --- file manager ------------------------------------------------------------

struct Reveal {
  // Kept across the asynchronous bus call. Whichever path ends the call deletes it:
  // reveal_in_parent or the success branch of the callback.
  std::string path;
  std::unique_ptr<ReplySink> reply;
};

// No file manager answered on the bus: open the folder that holds the item.
void reveal_in_parent(Reveal* r) {
  // "/a/b/c.txt" opens "/a/b". A bare name has no parent, so the name itself is opened.
  std::filesystem::path parent = std::filesystem::path(r->path).parent_path();
  std::string err = launch_uri(file_uri(parent.empty() ? r->path : parent.string()));
  if (err.empty()) r->reply->resolve("null");
  else r->reply->reject(err);
  delete r;
}

void reveal(const std::string& path, std::unique_ptr<ReplySink> reply) {
  auto* r = new Reveal{path, std::move(reply)};
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    reveal_in_parent(r);
    return;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  // Asks the freedesktop FileManager1 service to show the one URI, with an empty startup id and a
  // 5000 ms timeout. Any failure, such as no owner of the name, an error reply or the timeout,
  // falls back to opening the parent folder.
  g_dbus_connection_call(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
      "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        auto* r = static_cast<Reveal*>(data);
        GError* error = nullptr;
        GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &error);
        g_clear_error(&error);
        if (!v) {
          reveal_in_parent(r);
          return;
        }
        g_variant_unref(v);
        r->reply->resolve("null");
        delete r;
      },
      r);
  g_object_unref(bus);
}

// --- metrics -------------------------------------------------------------------

Json metrics(WebWindow& window) {
  // The pointer's position relative to the top-level window, read through the default seat. It
  // stays 0, 0 while the window is not realized or no pointer device exists.
  GtkWidget* top = GTK_WIDGET(window.window());
  int cx = 0, cy = 0;
  GdkWindow* gw = gtk_widget_get_window(top);
  if (gw) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gw));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer) gdk_window_get_device_position(gw, pointer, &cx, &cy, nullptr);
  }
  // Positions are given in the window's own coordinates (no global position
  // exists everywhere), so the window's outer position is 0, 0.
  return Json{{"outerX", 0}, {"outerY", 0}, {"scale", gtk_widget_get_scale_factor(top)},
              {"cursorX", cx}, {"cursorY", cy}};
}

// --- drag out ------------------------------------------------------------------

struct DragOut {
  // The file URIs offered by the drag. `context` ties this record to the one drag that drag_out
  // began.
  std::vector<std::string> uris;
  GdkDragContext* context = nullptr;
};

void on_drag_data_get(GtkWidget* widget, GdkDragContext* context, GtkSelectionData* data, guint, guint,
                      gpointer) {
  // Only the drag begun by drag_out is answered, matched by its context. Stopping the emission
  // keeps WebKit's own handler from replacing the URI list.
  auto* d = static_cast<DragOut*>(g_object_get_data(G_OBJECT(widget), "tarnel-drag-out"));
  if (!d || d->context != context) return;  // a drag of the page itself
  std::vector<const char*> list;
  for (auto& u : d->uris) list.push_back(u.c_str());
  list.push_back(nullptr);
  gtk_selection_data_set_uris(data, const_cast<char**>(list.data()));
  g_signal_stop_emission_by_name(widget, "drag-data-get");
}

void drag_out(WebWindow& window, const Json& args) {
  if (!args.is_object() || !args.contains("paths") || !args["paths"].is_array() || args["paths"].empty()) {
    throw CommandError("argument « paths » manquant ou invalide");
  }
  auto* d = new DragOut;
  for (const auto& p : args["paths"]) {
    if (!p.is_string()) {
      delete d;
      throw CommandError("argument « paths » manquant ou invalide");
    }
    d->uris.push_back(file_uri(absolute_existing(p.get<std::string>())));
  }
  GtkWidget* view = GTK_WIDGET(window.view());
  // The handler is connected once per view, marked by a flag. Each drag_out only replaces the
  // record, and set_data_full's destroy notify frees the previous one.
  if (!g_object_get_data(G_OBJECT(view), "tarnel-drag-hooked")) {
    g_object_set_data(G_OBJECT(view), "tarnel-drag-hooked", GINT_TO_POINTER(1));
    g_signal_connect(view, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  }
  g_object_set_data_full(G_OBJECT(view), "tarnel-drag-out", d, [](gpointer p) { delete static_cast<DragOut*>(p); });
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkEvent* event = gtk_get_current_event();
  // Button 1, at the current event's position (-1, -1). Without a current event or a pressed
  // button, GTK gives no context, which becomes the error below.
  d->context = gtk_drag_begin_with_coordinates(view, targets, GDK_ACTION_COPY, 1, event, -1, -1);
  if (event) gdk_event_free(event);
  gtk_target_list_unref(targets);
  if (!d->context) throw CommandError("Glisser impossible : aucun bouton de souris enfoncé");
  std::string icon = opt_text(args, "icon");
  // An icon that is missing or unreadable leaves GTK's default drag icon.
  if (!icon.empty()) {
    GdkPixbuf* pix = gdk_pixbuf_new_from_file(icon.c_str(), nullptr);
    if (pix) {
      gtk_drag_set_icon_pixbuf(d->context, pix, 0, 0);
      g_object_unref(pix);
    }
  }
}

// --- drops ---------------------------------------------------------------------

struct DropState {
  // One per view, freed with it. `inside` holds while an outside drag is over the view, `asked`
  // once its URI list has been requested, and `dropping` while that request belongs to the drop.
  // `paths`, `x` and `y` hold the last data and position in view coordinates.
  GtkShell* shell;
  WebWindow* window;
  bool inside = false;
  bool asked = false;        // data requested for this drag
  bool dropping = false;     // the data asked for is the drop's
  std::vector<std::string> paths;
  int x = 0, y = 0;
};

// A drag counts only when it comes from outside this view and offers "text/uri-list". Every
// handler returns early for other drags, leaving them to WebKit.
bool external_files(GtkWidget* widget, GdkDragContext* context) {
  GtkWidget* source = gtk_drag_get_source_widget(context);
  if (source == widget) return false;  // the page's own drags stay the page's
  for (GList* l = gdk_drag_context_list_targets(context); l; l = l->next) {
    char* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    bool uri = g_strcmp0(name, "text/uri-list") == 0;
    g_free(name);
    if (uri) return true;
  }
  return false;
}

// Sends "shell:drop" {type, paths, x, y}, with the position translated from view to window
// coordinates, the same frame metrics uses.
void send_drop(DropState* s, const char* type) {
  int wx = s->x, wy = s->y;
  gtk_widget_translate_coordinates(GTK_WIDGET(s->window->view()), GTK_WIDGET(s->window->window()), s->x, s->y,
                                   &wx, &wy);
  s->window->queue_event("shell:drop",
                         to_json_text(Json{{"type", type}, {"paths", s->paths}, {"x", wx}, {"y", wy}}));
}

// The first motion of a drag only requests the URI list, and its arrival sends "enter". While
// `asked` is set and no paths have come, motions send nothing, so the page never gets "over"
// before "enter". Returning TRUE with COPY accepts the drag here.
gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!external_files(widget, context)) return FALSE;
  s->x = x;
  s->y = y;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!s->inside) {
    s->inside = true;
    if (!s->asked) {
      s->asked = true;
      s->dropping = false;
      gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    }
  } else if (!s->paths.empty() || !s->asked) {
    send_drop(s, "over");
  }
  return TRUE;
}

// GTK also sends a leave just before a drop; `dropping` tells the two apart, and only a drag that
// really goes away resets the state.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!s->inside || !external_files(widget, context)) return;
  s->inside = false;
  // A drop also ends with a leave: only a drag that goes away is reported.
  if (!s->dropping) {
    send_drop(s, "leave");
    s->asked = false;
    s->paths.clear();
  }
}

// Requests the data again, now marked as the drop's. Its arrival sends "drop" and finishes the
// drag.
gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  if (!external_files(widget, context)) return FALSE;
  s->x = x;
  s->y = y;
  s->dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                           guint, guint time, gpointer state) {
  auto* s = static_cast<DropState*>(state);
  if (!external_files(widget, context)) return;
  // Keeps WebKit from also handling the data of an outside drag.
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  char** uris = gtk_selection_data_get_uris(data);
  for (char** u = uris; u && *u; ++u) {
    // URIs that are not local files (g_filename_from_uri fails, as for http) are skipped.
    char* p = g_filename_from_uri(*u, nullptr, nullptr);
    if (p) paths.push_back(p);
    g_free(p);
  }
  g_strfreev(uris);
  s->paths = paths;
  if (s->dropping) {
    send_drop(s, "drop");
    // Success only when at least one local path came. All state is reset so the next drag starts
    // with a fresh request.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    s->dropping = false;
    s->asked = false;
    s->inside = false;
    s->paths.clear();
  } else {
    send_drop(s, "enter");
  }
}

// --- application chooser -----------------------------------------------------

struct ChooserCall {
  // Owns the reply until on_chooser_response takes the record back.
  std::unique_ptr<ReplySink> reply;
};

void on_chooser_response(GtkDialog* d, gint response, gpointer data) {
  // Takes ownership of the record, so it is freed however the response ends.
  std::unique_ptr<ChooserCall> call(static_cast<ChooserCall*>(data));
  Json answer(nullptr);
  if (response == GTK_RESPONSE_OK) {
    if (GAppInfo* app = gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(d))) {
      const char* file =
          G_IS_DESKTOP_APP_INFO(app) ? g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(app)) : nullptr;
      // {name, path} only for an application backed by a desktop entry. Any other choice, a cancel
      // or a close answers null.
      if (file) answer = Json{{"name", g_app_info_get_display_name(app)}, {"path", file}};
      g_object_unref(app);
    }
  }
  call->reply->resolve(to_json_text(answer));
  gtk_widget_destroy(GTK_WIDGET(d));
}

// The desktop's chooser of applications for the file's content type; answers
// {name, path} (the desktop entry) of the one chosen, or null.
void choose_application(WebWindow& window, const Json& args, std::unique_ptr<ReplySink> reply) {
  std::string path = text_arg(args, "path");
  std::string type = opener::content_type_of(path, !flag(args, "remote"));
  // When no type is found, the generic binary type lets the chooser still list applications.
  if (type.empty()) type = "application/octet-stream";
  GtkWidget* dialog = gtk_app_chooser_dialog_new_for_content_type(window.window(), GTK_DIALOG_MODAL, type.c_str());
  auto slash = path.rfind('/');
  // The heading is the last path component: "/a/b/c.pdf" gives "c.pdf".
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  gtk_app_chooser_dialog_set_heading(GTK_APP_CHOOSER_DIALOG(dialog), name.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), new ChooserCall{std::move(reply)});
  gtk_widget_show(dialog);
}

}  // namespace

void send_primary_text(std::unique_ptr<ReplySink> reply) {
  // Another application owns the selection: its answer comes through the
  // main loop, and may never come (the reply then goes with the page).
  gtk_clipboard_request_text(
      gtk_clipboard_get(GDK_SELECTION_PRIMARY),
      [](GtkClipboard*, const gchar* text, gpointer data) {
        // Ownership of the reply went through `data` via release() and is taken back here. No
        // text, or more than kPrimaryMost bytes, answers null; otherwise invalid UTF-8 is replaced
        // before the text is sent.
        std::unique_ptr<ReplySink> reply(static_cast<ReplySink*>(data));
        if (!text || std::strlen(text) > kPrimaryMost) {
          reply->resolve("null");
          return;
        }
        gchar* valid = g_utf8_make_valid(text, -1);
        reply->resolve(to_json_text(Json(std::string(valid))));
        g_free(valid);
      },
      reply.release());
}

std::string open_address(const std::string& uri) {
  // Only schemes that page::is_external_scheme accepts are launched. Others return an error text,
  // which the caller turns into a rejection.
  if (!page::is_external_scheme(uri)) return "Adresse non prise en charge : " + uri;
  return launch_uri(uri);
}

void run_facility(GtkShell& shell, WebWindow& window, const std::string& name, const Json& args,
                  std::unique_ptr<ReplySink> reply) {
  try {
    // Facilities that answer later take the reply and return. The rest fall through to resolve
    // null, or throw a CommandError that becomes a rejection.
    if (name == "shell:dialog_open" || name == "shell:dialog_save") {
      show_dialog(window, name == "shell:dialog_save", args, std::move(reply));
      return;
    }
    if (name == "shell:app_chooser") {
      choose_application(window, args, std::move(reply));
      return;
    }
    if (name == "shell:open_url") {
      std::string err = open_address(text_arg(args, "url"));
      if (!err.empty()) throw CommandError(err);
    } else if (name == "shell:open_path") {
      std::string err = launch_uri(file_uri(absolute_existing(text_arg(args, "path"))));
      if (!err.empty()) throw CommandError(err);
    } else if (name == "shell:reveal_path") {
      reveal(absolute_existing(text_arg(args, "path")), std::move(reply));
      return;
    } else if (name == "shell:window_close") {
      // Answer first: the page may be gone once the window closes.
      reply->resolve("null");
      // The label is copied and the window found again at idle time, so a window that has already
      // gone is skipped rather than reached through a stale pointer.
      std::string label = window.label();
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer data) -> gboolean {
        auto* l = static_cast<std::pair<GtkShell*, std::string>*>(data);
        if (WebWindow* w = l->first->find(l->second)) w->request_close();
        delete l;
        return G_SOURCE_REMOVE;
      }, new std::pair<GtkShell*, std::string>(&shell, label), nullptr);
      return;
    } else if (name == "shell:window_metrics") {
      reply->resolve(to_json_text(metrics(window)));
      return;
    } else if (name == "shell:drag_out") {
      drag_out(window, args);
    } else {
      throw CommandError(unknown_command_text(name));
    }
    reply->resolve("null");
  } catch (const CommandError& e) {
    // The reply may already have moved into a dialog or reveal record; only one still held here is
    // rejected.
    if (reply) reply->reject(e.what());
  }
}

void connect_drops(GtkShell& shell, WebWindow& window) {
  // The state belongs to the view's data and is deleted with the view, which also ends the signals
  // that use it.
  auto* s = new DropState{&shell, &window};
  GtkWidget* view = GTK_WIDGET(window.view());
  g_object_set_data_full(G_OBJECT(view), "tarnel-drops", s, [](gpointer p) { delete static_cast<DropState*>(p); });
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), s);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), s);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), s);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), s);
}

}  // namespace tarnel::shell
