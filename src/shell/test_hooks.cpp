#include "shell/test_hooks.hpp"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "langue/menu.hpp"
#include "lib/json.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/menu_bar.hpp"

namespace tarnel::shell {
namespace {

GtkShell* g_shell = nullptr;

void answer(std::uint64_t id, bool ok, const Json& value_or_error) {
  Json r{{"id", id}, {"ok", ok}};
  r[ok ? "value" : "error"] = value_or_error;
  std::printf("TARNEL_RESULT %s\n", to_json_text(r).c_str());
  std::fflush(stdout);
}

struct Pending {
  std::uint64_t id;
};

void on_eval_done(GObject* src, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &error);
  if (!v) {
    answer(p->id, false, error ? error->message : "échec");
    g_clear_error(&error);
  } else {
    Json value(nullptr);
    if (!jsc_value_is_undefined(v)) {
      char* text = jsc_value_to_json(v, 0);
      if (text) value = Json::parse(text, nullptr, false);
      g_free(text);
    }
    answer(p->id, true, value);
    g_object_unref(v);
  }
  delete p;
}

void on_snapshot_done(GObject* src, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<std::pair<std::uint64_t, std::string>*>(data);
  GError* error = nullptr;
  cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(src), res, &error);
  if (!s) {
    answer(p->first, false, error ? error->message : "échec");
    g_clear_error(&error);
  } else {
    auto st = cairo_surface_write_to_png(s, p->second.c_str());
    cairo_surface_destroy(s);
    if (st == CAIRO_STATUS_SUCCESS) answer(p->first, true, p->second);
    else answer(p->first, false, cairo_status_to_string(st));
  }
  delete p;
}

// The popup menus on screen (the web view's own menu among them): the labels
// of their items, one list per menu.
Json open_menus() {
  Json menus = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
    if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_mapped(top)) continue;
    Json labels = Json::array();
    GList* items = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* i = items; i; i = i->next) {
      if (!GTK_IS_MENU_ITEM(i->data) || GTK_IS_SEPARATOR_MENU_ITEM(i->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
      labels.push_back(label ? label : "");
    }
    g_list_free(items);
    menus.push_back(labels);
  }
  g_list_free(tops);
  return menus;
}

void close_menus() {
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    GtkWidget* child = GTK_IS_BIN(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(top)) gtk_menu_popdown(GTK_MENU(child));
  }
  g_list_free(tops);
}

// The buttons inside `w`, with their label and where they lie on the screen.
void find_buttons(GtkWidget* w, GtkWidget* top, Json& out) {
  if (GTK_IS_BUTTON(w) && gtk_widget_get_mapped(w)) {
    const char* label = gtk_button_get_label(GTK_BUTTON(w));
    int x = 0, y = 0, ox = 0, oy = 0;
    gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
    if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_get_origin(gw, &ox, &oy);
    out.push_back(Json{{"label", label ? label : ""},
                       {"place", Json::array({ox + x, oy + y, gtk_widget_get_allocated_width(w),
                                              gtk_widget_get_allocated_height(w)})}});
    return;
  }
  if (!GTK_IS_CONTAINER(w)) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(w));
  for (GList* c = children; c; c = c->next) find_buttons(GTK_WIDGET(c->data), top, out);
  g_list_free(children);
}

// The program's dialogs on screen: [{title, xid, text, detail, buttons}]
// (the texts of a message dialog; its buttons as find_buttons gives them).
Json open_dialogs() {
  Json out = Json::array();
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    if (!GTK_IS_DIALOG(top) || !gtk_widget_get_mapped(top)) continue;
    GdkWindow* gw = gtk_widget_get_window(top);
    const char* title = gtk_window_get_title(GTK_WINDOW(top));
    Json d{{"title", title ? title : ""},
           {"xid", gw && GDK_IS_X11_WINDOW(gw) ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw)) : 0}};
    if (GTK_IS_MESSAGE_DIALOG(top)) {
      gchar* text = nullptr;
      gchar* detail = nullptr;
      g_object_get(top, "text", &text, "secondary-text", &detail, nullptr);
      d["text"] = text ? text : "";
      d["detail"] = detail ? detail : "";
      g_free(text);
      g_free(detail);
    }
    Json buttons = Json::array();
    find_buttons(top, top, buttons);
    d["buttons"] = std::move(buttons);
    out.push_back(std::move(d));
  }
  g_list_free(tops);
  return out;
}

// Answers the program's dialogs on screen as their window's close button
// would.
void close_dialogs() {
  // Listed first: an answer may destroy its dialog.
  std::vector<GtkDialog*> shown;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t; t = t->next) {
    GtkWidget* top = GTK_WIDGET(t->data);
    if (GTK_IS_DIALOG(top) && gtk_widget_get_mapped(top)) shown.push_back(GTK_DIALOG(g_object_ref(top)));
  }
  g_list_free(tops);
  for (GtkDialog* d : shown) {
    gtk_dialog_response(d, GTK_RESPONSE_DELETE_EVENT);
    g_object_unref(d);
  }
}

// Script dialogs the views asked for (alerts, "leave this page?" questions).
unsigned g_script_dialogs = 0;

gboolean count_script_dialog(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  ++g_script_dialogs;
  return TRUE;
}

// Where the view of a window lies on the screen: [x, y, width, height].
Json view_on_screen(WebWindow& w) {
  GtkWidget* view = GTK_WIDGET(w.view());
  GtkWidget* top = GTK_WIDGET(w.window());
  int x = 0, y = 0, ox = 0, oy = 0;
  gtk_widget_translate_coordinates(view, top, 0, 0, &x, &y);
  if (GdkWindow* gw = gtk_widget_get_window(top)) gdk_window_get_origin(gw, &ox, &oy);
  return Json::array({ox + x, oy + y, gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)});
}

void handle(const std::string& line) {
  Json req = Json::parse(line, nullptr, false);
  if (req.is_discarded() || !req.is_object()) return;
  std::uint64_t id = req.value("id", 0u);
  WebWindow* w = g_shell->find(req.value("window", std::string("main")));
  if (req.contains("windows")) {
    Json labels = Json::array();
    for (const char* l : {"main", "impression"}) {
      if (g_shell->find(std::string(l))) labels.push_back(l);
    }
    answer(id, true, labels);
    return;
  }
  if (req.contains("close")) {
    WebWindow* c = g_shell->find(req["close"].get<std::string>());
    if (!c) return answer(id, false, "fenêtre absente");
    c->request_close();
    return answer(id, true, nullptr);
  }
  if (req.contains("menus")) return answer(id, true, open_menus());
  if (req.contains("closeMenus")) {
    close_menus();
    return answer(id, true, nullptr);
  }
  if (req.contains("dialogs")) return answer(id, true, open_dialogs());
  if (req.contains("closeDialogs")) {
    close_dialogs();
    return answer(id, true, nullptr);
  }
  if (req.contains("scriptDialogs")) return answer(id, true, g_script_dialogs);
  if (!w) return answer(id, false, "fenêtre absente");
  if (req.contains("viewOnScreen")) return answer(id, true, view_on_screen(*w));
  if (req.contains("inputOrder")) {
    const auto& c = w->input_order().counts();
    return answer(id, true, Json{{"released", c.released}, {"seen", c.seen}, {"givenUp", c.given_up},
                                 {"held", c.held}, {"silent", c.silent}});
  }
  if (req.contains("markers")) {
    const auto& c = w->marker_counts();
    return answer(id, true, Json{{"sent", c.sent}, {"back", c.back}, {"givenUp", c.given_up}});
  }
  if (req.contains("about")) {
    // As the application menu's About item shows it.
    show_about(w->window(), make_menu_model(menu_language(), {}).about);
    return answer(id, true, nullptr);
  }
  if (req.contains("menu")) {
    // The menu bar as drawn: per submenu its title and entries, each with
    // its text and the keys shown beside it ("-" for a separator).
    std::function<Json(GtkWidget*)> entries = [&](GtkWidget* shell) {
      Json out = Json::array();
      GList* children = gtk_container_get_children(GTK_CONTAINER(shell));
      for (GList* k = children; k; k = k->next) {
        GtkWidget* item = GTK_WIDGET(k->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
          out.push_back("-");
          continue;
        }
        auto [text, keys] = menu_item_texts(item);
        Json e{{"name", gtk_widget_get_name(item)}, {"text", text}, {"keys", keys}};
        if (GtkWidget* sub = gtk_menu_item_get_submenu(GTK_MENU_ITEM(item))) e["entries"] = entries(sub);
        out.push_back(std::move(e));
      }
      g_list_free(children);
      return out;
    };
    if (!w->menu_bar()) return answer(id, false, "pas de menu");
    return answer(id, true, entries(w->menu_bar()));
  }
  if (req.contains("eval")) {
    std::string body = req["eval"].get<std::string>();
    std::string world = req.value("world", std::string());
    webkit_web_view_call_async_javascript_function(w->view(), body.c_str(), -1, nullptr,
                                                   world.empty() ? nullptr : world.c_str(), nullptr, nullptr,
                                                   on_eval_done, new Pending{id});
    return;
  }
  if (req.contains("screenshot")) {
    webkit_web_view_get_snapshot(w->view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 on_snapshot_done,
                                 new std::pair<std::uint64_t, std::string>(id, req["screenshot"].get<std::string>()));
    return;
  }
  answer(id, false, "requête inconnue");
}

void read_line(GObject* src, GAsyncResult* res, gpointer) {
  gsize len = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(src), res, &len, nullptr);
  if (!line) return;  // end of input: no more requests
  handle(line);
  g_free(line);
  g_data_input_stream_read_line_async(G_DATA_INPUT_STREAM(src), G_PRIORITY_DEFAULT, nullptr, read_line, nullptr);
}

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

// Runs `body` in the view's page and prints `line` once it has answered
// (whether it succeeded or not: the page may have been replaced meanwhile).
void say_after(WebKitWebView* view, const char* body, const char* line) {
  webkit_web_view_call_async_javascript_function(
      view, body, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        if (v) g_object_unref(v);
        say(static_cast<const char*>(data));
      },
      const_cast<char*>(line));
}

// "TARNEL_READY": the page's load event has fired (its modules have run);
// then "TARNEL_PAGE_READY": the page has set its ready mark (data-ready="1"
// on the root element, the end of its start-up).
void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  say_after(view,
            "if (document.readyState !== 'complete')"
            "  await new Promise((r) => addEventListener('load', r, { once: true }));"
            "return true;",
            "TARNEL_READY");
  say_after(view,
            "const root = document.documentElement;"
            "if (root.dataset.ready !== '1') await new Promise((r) => {"
            "  const o = new MutationObserver(() => { if (root.dataset.ready === '1') { o.disconnect(); r(); } });"
            "  o.observe(root, { attributes: true, attributeFilter: ['data-ready'] });"
            "});"
            "return true;",
            "TARNEL_PAGE_READY");
}

Json place(GtkWidget* w) {
  if (!w) return nullptr;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  return Json::array({a.x, a.y, a.width, a.height});
}

// What the window shows 100 ms after it maps, read back from the X server.
// Should the window not have drawn its first frame by then (a loaded
// machine), the picture is taken once that frame has been drawn.
struct MapShot {
  std::string file;
  GtkWidget* window = nullptr;
  bool painted = false;  // a frame has been drawn since the window mapped
  bool due = false;      // 100 ms have passed
  bool taken = false;
};

void take_map_shot(MapShot& s) {
  if (s.taken) return;
  s.taken = true;
  GdkWindow* gw = gtk_widget_get_window(s.window);
  GdkPixbuf* shot =
      gw ? gdk_pixbuf_get_from_window(gw, 0, 0, gdk_window_get_width(gw), gdk_window_get_height(gw)) : nullptr;
  if (shot && gdk_pixbuf_save(shot, s.file.c_str(), "png", nullptr, nullptr)) {
    GtkWidget* menu = nullptr;
    GtkWidget* view = nullptr;
    if (WebWindow* ww = g_shell->find(std::string("main"))) {
      view = GTK_WIDGET(ww->view());
      GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(view)));
      for (GList* k = kids; k; k = k->next) {
        if (GTK_IS_MENU_BAR(k->data)) menu = GTK_WIDGET(k->data);
      }
      g_list_free(kids);
    }
    // Before its page has committed, the view is hidden and the window's
    // background fills its place: the area below the menu bar.
    Json page_area = place(view);
    if (view && !gtk_widget_get_visible(view)) {
      GtkAllocation box, bar{0, 0, 0, 0};
      gtk_widget_get_allocation(gtk_widget_get_parent(view), &box);
      if (menu) gtk_widget_get_allocation(menu, &bar);
      page_area = Json::array({box.x, box.y + bar.height, box.width, box.height - bar.height});
    }
    std::string line = "TARNEL_MAP_SHOT " + to_json_text(Json{{"menu", place(menu)}, {"view", page_area}});
    say(line.c_str());
  } else {
    say("TARNEL_MAP_SHOT null");
  }
  if (shot) g_object_unref(shot);
}

void shoot_after_map(WebWindow& w, const char* file) {
  auto* s = new MapShot{file, GTK_WIDGET(w.window())};  // lives as long as the program
  g_signal_connect(w.window(), "map-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer data) -> gboolean {
    auto* s = static_cast<MapShot*>(data);
    if (GdkFrameClock* clock = gtk_widget_get_frame_clock(win)) {
      g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer data) {
        auto* s = static_cast<MapShot*>(data);
        s->painted = true;
        if (s->due) take_map_shot(*s);
      }), s);
    }
    g_timeout_add(100, [](gpointer data) -> gboolean {
      auto* s = static_cast<MapShot*>(data);
      s->due = true;
      if (s->painted) take_map_shot(*s);
      else gtk_widget_queue_draw(s->window);  // a frame drawn before the map was seen counts as none
      return G_SOURCE_REMOVE;
    }, s);
    return FALSE;
  }), s);
}

// Frames of the preview folder ("qlpreview:") tell the top page what they
// show, from a script world of the tests' own: their address, the text of the
// element of id "n", the link of class "on" and the first heading; once
// loaded and after every change.
constexpr const char* kFrameReport = R"JS(
if (location.protocol === "qlpreview:" && window !== top) {
  const text = (sel) => { const e = document.querySelector(sel); return e ? e.textContent : null; };
  const report = () => top.postMessage({ frameReport: {
    url: location.href, n: text("#n"), on: text("a.on"), h1: text("h1") } }, "*");
  new MutationObserver(report).observe(document.documentElement,
    { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["class"] });
  report();
}
)JS";

void add_frame_reports(WebKitWebView* view) {
  WebKitUserScript* s =
      webkit_user_script_new_for_world(kFrameReport, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, "tarnel-test-frames", nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), s);
  webkit_user_script_unref(s);
}

}  // namespace

void start_test_hooks(GtkShell& shell) {
  g_shell = &shell;
  // Counted before any handler of the program sees them.
  g_signal_add_emission_hook(g_signal_lookup("script-dialog", WEBKIT_TYPE_WEB_VIEW), 0, count_script_dialog,
                             nullptr, nullptr);
  const char* file = g_getenv("TARNEL_PRINT_TO_FILE");
  if (file && *file) shell.print_to_file(file);
  if (WebWindow* w = shell.find(std::string("main"))) {
    g_signal_connect(w->view(), "load-changed", G_CALLBACK(on_load), nullptr);
    add_frame_reports(w->view());
    const char* shot = g_getenv("TARNEL_MAP_SHOT");
    if (shot && *shot) shoot_after_map(*w, shot);
  }
  GInputStream* in = g_unix_input_stream_new(0, FALSE);
  GDataInputStream* lines = g_data_input_stream_new(in);
  g_object_unref(in);
  g_data_input_stream_read_line_async(lines, G_PRIORITY_DEFAULT, nullptr, read_line, nullptr);
}

}  // namespace tarnel::shell
