#include "shell/web_window.hpp"

#include <algorithm>

#include "lib/json.hpp"
#include "shell/bridge.hpp"
#include "shell/event_texts.hpp"
#include "shell/facilities.hpp"
#include "shell/gtk_shell.hpp"

namespace tarnel::shell {
namespace {

// WebKit's engine and this system; no other platform's name.
constexpr const char* kUserAgent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Tarnel";

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  // TRUE keeps the window.
  return w->window() && !static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->window()), "tarnel-shell"))
                              ->on_close_request(*w);
}

void on_destroy(GtkWidget*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  static_cast<GtkShell*>(g_object_get_data(G_OBJECT(w->window()), "tarnel-shell"))->on_destroyed(*w);
}

// The web view's own menu keeps only editing: cut, copy, paste and select
// all where text can be edited, copy on a selection elsewhere, with the
// words of the application menu. Nothing navigates, reloads or inserts
// special characters; the page's own menus (which cancel the event) are not
// concerned.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit,
                         gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  static constexpr struct {
    WebKitContextMenuAction action;
    Predefined kind;
  } kKept[] = {
      {WEBKIT_CONTEXT_MENU_ACTION_CUT, Predefined::Cut},
      {WEBKIT_CONTEXT_MENU_ACTION_COPY, Predefined::Copy},
      {WEBKIT_CONTEXT_MENU_ACTION_PASTE, Predefined::Paste},
      {WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL, Predefined::SelectAll},
  };
  bool editable = webkit_hit_test_result_context_is_editable(hit);
  bool selection = webkit_hit_test_result_context_is_selection(hit);
  std::vector<std::pair<WebKitContextMenuAction, Predefined>> kept;
  for (GList* l = webkit_context_menu_get_items(menu); l; l = l->next) {
    auto action = webkit_context_menu_item_get_stock_action(WEBKIT_CONTEXT_MENU_ITEM(l->data));
    for (const auto& k : kKept) {
      bool allowed = editable || (selection && k.action == WEBKIT_CONTEXT_MENU_ACTION_COPY);
      if (k.action == action && allowed) kept.emplace_back(k.action, k.kind);
    }
  }
  if (kept.empty()) return TRUE;  // no menu at all
  webkit_context_menu_remove_all(menu);
  for (const auto& [action, kind] : kept) {
    std::string text = w->shell().predefined_text(kind);
    webkit_context_menu_append(menu, text.empty() ? webkit_context_menu_item_new_from_stock_action(action)
                                                  : webkit_context_menu_item_new_from_stock_action_with_label(
                                                        action, text.c_str()));
  }
  return FALSE;
}

// The work area of the monitor the window opens on (the primary one, else
// the first): the screen less the desktop's panels. Empty when unknown.
GdkRectangle work_area() {
  GdkRectangle r{0, 0, 0, 0};
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return r;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (m) gdk_monitor_get_workarea(m, &r);
  return r;
}

}  // namespace

WebWindow::WebWindow(GtkShell& shell, const WindowOptions& opts) : shell_(shell), label_(opts.label) {
  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  g_object_set_data(G_OBJECT(window_), "tarnel-shell", &shell_);
  gtk_window_set_title(window_, opts.title.c_str());
  // A smaller screen gets a smaller window: all of it, status bar included,
  // stays within the work area.
  work_area_ = work_area();
  min_width_ = opts.min_width;
  min_height_ = opts.min_height;
  int width = opts.width, height = opts.height;
  if (work_area_.width > 0 && work_area_.height > 0) {
    width = std::min(width, work_area_.width);
    height = std::min(height, work_area_.height);
  }
  gtk_window_set_default_size(window_, width, height);
  gtk_window_set_role(window_, label_.c_str());
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_, accel_);

  content_ = webkit_user_content_manager_new();
  install_bridge(content_, label_);
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell.context(),
                                       "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, g_getenv("TARNEL_DEVTOOLS") != nullptr);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  // The page tells systems apart by the user agent ("Mac" asks for system
  // file icons that exist only there): name this one plainly.
  webkit_settings_set_user_agent(settings, kUserAgent);
  // Software rendering: half the web process's memory of the composited
  // mode, and smooth enough for text, trees and terminals.
  // TARNEL_HARDWARE_ACCELERATION=1 brings the GPU path back.
  webkit_settings_set_hardware_acceleration_policy(
      settings, g_strcmp0(g_getenv("TARNEL_HARDWARE_ACCELERATION"), "1") == 0
                    ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), this);
  input_order_ = std::make_unique<InputOrder>(view_);
  // A frame that may run no script (the Markdown and SVG previews) hears no
  // click, and neither do the page's listeners on it: the page is told of
  // the click and finds what lies under it in the frame's document.
  input_order_->on_silent_click = [this](double x, double y, guint state) {
    queue_event("shell:frame_click", to_json_text(Json{{"x", x},
                                                       {"y", y},
                                                       {"ctrl", (state & GDK_CONTROL_MASK) != 0},
                                                       {"shift", (state & GDK_SHIFT_MASK) != 0},
                                                       {"alt", (state & GDK_MOD1_MASK) != 0},
                                                       {"meta", (state & GDK_META_MASK) != 0}}));
  };
  connect_bridge(shell_, *this);
  guard_navigation(shell_, *this);
  connect_drops(shell_, *this);

  GdkRGBA bg;
  if (!opts.background.empty() && gdk_rgba_parse(&bg, opts.background.c_str())) {
    // Until its page paints, the view shows its own background, and the
    // window's where the view has drawn nothing yet.
    webkit_web_view_set_background_color(view_, &bg);
    GtkCssProvider* css = gtk_css_provider_new();
    std::string rule = "window { background-color: " + opts.background + "; }";
    if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr)) {
      gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(window_)), GTK_STYLE_PROVIDER(css),
                                     GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    }
    g_object_unref(css);
  }

  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  apply_minimum();
  g_signal_connect(window_, "key-press-event", G_CALLBACK(on_key_press), this);
  // A key press the view gives back unhandled goes on to its parent.
  g_signal_connect(box_, "key-press-event", G_CALLBACK(on_key_given_back), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(on_map), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show_all(GTK_WIDGET(window_));
  // The view is shown once its page has committed (on_load_changed): a view
  // shown before draws a frame of no page at all as soon as its web process
  // is up, and the window process spends that moment painting it instead of
  // answering the page's first requests. Until then the window's background,
  // the page's own, fills its place.
  gtk_widget_hide(GTK_WIDGET(view_));
}

WebWindow::~WebWindow() {
  drop_texts(view_);
  if (flush_source_) g_source_remove(flush_source_);
  if (marker_timer_) g_source_remove(marker_timer_);
  if (accel_) g_object_unref(accel_);
  if (content_) g_object_unref(content_);
}

void WebWindow::set_menu_bar(GtkWidget* bar) {
  if (menu_bar_) gtk_widget_destroy(menu_bar_);
  menu_bar_ = bar;
  if (bar) {
    gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
    gtk_widget_show_all(bar);
  }
  apply_minimum();
}

// The minimum applies to the content, like the inner size, but never makes
// the window taller or wider than the work area: there the menu bar and the
// window's frame come off what the page may ask.
void WebWindow::apply_minimum() {
  if (min_width_ <= 0 && min_height_ <= 0) return;
  int w = min_width_, h = min_height_;
  if (work_area_.width > 0 && work_area_.height > 0) {
    int bar = 0;
    if (menu_bar_) gtk_widget_get_preferred_height(menu_bar_, nullptr, &bar);
    w = std::min(w, work_area_.width - frame_width_);
    h = std::min(h, work_area_.height - frame_height_ - bar);
  }
  gtk_widget_set_size_request(GTK_WIDGET(view_), std::max(w, 0), std::max(h, 0));
}

// Once mapped, the window manager's frame is known: a window whose frame
// would reach past the work area is made smaller and moved into it.
gboolean WebWindow::on_map(GtkWidget* widget, GdkEvent*, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->fitted_ || w->work_area_.width <= 0 || w->work_area_.height <= 0) return FALSE;
  w->fitted_ = true;
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (!gw) return FALSE;
  GdkRectangle frame;
  gdk_window_get_frame_extents(gw, &frame);
  int cw = 0, ch = 0;
  gtk_window_get_size(w->window_, &cw, &ch);
  w->frame_width_ = std::max(0, frame.width - cw);
  w->frame_height_ = std::max(0, frame.height - ch);
  const GdkRectangle& a = w->work_area_;
  bool too_big = frame.width > a.width || frame.height > a.height;
  bool outside = frame.x < a.x || frame.y < a.y || frame.x + frame.width > a.x + a.width ||
                 frame.y + frame.height > a.y + a.height;
  if (too_big) {
    w->apply_minimum();
    gtk_window_resize(w->window_, std::min(cw, a.width - w->frame_width_), std::min(ch, a.height - w->frame_height_));
  }
  if (too_big || outside) {
    int width = std::min(frame.width, a.width), height = std::min(frame.height, a.height);
    gtk_window_move(w->window_, a.x + (a.width - width) / 2, a.y + (a.height - height) / 2);
  }
  return FALSE;
}

// What the bridge keeps for a page is the page's only.
void WebWindow::page_replaced() {
  ++generation_;
  drop_texts(view_);
  input_order_->page_replaced();
  terminal_focused_ = false;
}

void WebWindow::load(const std::string& file) {
  file_ = file.substr(0, file.find('#'));
  page_loaded_ = false;
  page_replaced();
  armed_load_ = std::string(kAppOrigin) + file;
  webkit_web_view_load_uri(view_, armed_load_.c_str());
}

bool WebWindow::navigation_allowed(const std::string& uri, WebKitNavigationType type) const {
  if (!armed_load_.empty() && uri == armed_load_) return true;
  // A jump to an anchor stays in the same document: nothing is unloaded.
  const char* current = webkit_web_view_get_uri(view_);
  auto hash = uri.find('#');
  if (!current || hash == std::string::npos || type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
      type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED ||
      type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED) {
    return false;
  }
  std::string here(current);
  return here.substr(0, here.find('#')) == uri.substr(0, hash);
}

void WebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    // A load the shell did not start is refused when its answer comes
    // (bridge.cpp): the page stays as it is.
    if (w->armed_load_.empty()) return;
    w->armed_load_.clear();
    w->page_loaded_ = false;
    w->page_replaced();
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    w->show_view();
  } else if (event == WEBKIT_LOAD_FINISHED) {
    // A load that failed before committing shows the view too.
    w->show_view();
    w->page_loaded_ = true;
  }
}

void WebWindow::show_view() {
  if (gtk_widget_get_visible(GTK_WIDGET(view_))) return;
  gtk_widget_show(GTK_WIDGET(view_));
  // The keyboard goes to the page, as it would have had the view been shown
  // with the window.
  if (!gtk_window_get_focus(window_)) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  bool was_loaded = w->page_loaded_;
  w->page_loaded_ = false;
  w->page_replaced();
  w->after_keys_.clear();
  w->wait_for_markers();
  w->pending_.clear();
  w->shell_.on_page_ended(*w, reason, was_loaded);
}

// The marker key event of after_keys_sent_before: a press of a modifier key
// that keyboards seldom have, with no hardware key; its time field numbers
// it. The page's editors and terminals ignore it. An input method may take
// it on its way and hand it back changed: ibus marks its state, an XIM
// server sends it back as a key of no symbol. Its missing hardware key and
// its number still tell it.
static bool is_marker(const GdkEventKey* e) {
  return e->hardware_keycode == 0 &&
         (e->keyval == GDK_KEY_Hyper_R || e->keyval == GDK_KEY_VoidSymbol || e->keyval == 0);
}

void WebWindow::after_keys_sent_before(const GdkEvent* current, std::function<void()> then) {
  if (!current || (current->type != GDK_KEY_PRESS && current->type != GDK_KEY_RELEASE)) {
    then();
    return;
  }
  // A copy keeps the window and device of the real event, which WebKit and
  // GTK need to deliver it.
  GdkEvent* marker = gdk_event_copy(current);
  marker->type = GDK_KEY_PRESS;
  GdkEventKey* k = &marker->key;
  k->send_event = TRUE;
  k->keyval = GDK_KEY_Hyper_R;
  k->state = 0;
  k->hardware_keycode = 0;
  k->is_modifier = 1;
  g_free(k->string);
  k->string = g_strdup("");
  k->length = 0;
  k->time = ++next_marker_;
  after_keys_[k->time] = std::move(then);
  ++marker_counts_.sent;
  wait_for_markers();
  // The view queues it behind the key presses it has not yet handed to the
  // page; the page ignores it and WebKit gives it back (on_key_given_back).
  gtk_widget_event(GTK_WIDGET(view_), marker);
  gdk_event_free(marker);
}

// The key symbol of `event`'s key in the first layout, with its modifiers;
// 0 when it has none.
static guint first_layout_key(const GdkEventKey* event, GdkKeymap* keymap) {
  guint first = 0;
  if (!gdk_keymap_translate_keyboard_state(keymap, event->hardware_keycode,
                                           static_cast<GdkModifierType>(event->state & ~GDK_LOCK_MASK), 0, &first,
                                           nullptr, nullptr, nullptr)) {
    return 0;
  }
  return first;
}

// A key pressed with Ctrl or Alt whose active layout gives no ASCII
// character there (a Cyrillic or Greek letter, a dead key) is the key of the
// first layout when that one gives an ASCII character, as GTK matches the
// menu's shortcuts: the page's key bindings and the terminals' control keys
// take it so. WebKit names a key after the key symbol of its event, and gives
// a letter outside ASCII no key code, which is where the page's editors and
// terminals look for the Latin letter. Keys without those modifiers type
// what the active layout gives.
static void latin_meaning(GdkEventKey* event, GdkKeymap* keymap) {
  if (!(event->state & (GDK_CONTROL_MASK | GDK_MOD1_MASK))) return;
  auto ascii = [](guint keyval) {
    gunichar c = gdk_keyval_to_unicode(keyval);
    return c >= 0x20 && c < 0x7f;
  };
  if (ascii(event->keyval)) return;
  guint first = first_layout_key(event, keymap);
  if (ascii(first)) {
    event->keyval = first;
    event->group = 0;
  }
}

void WebWindow::markers_back(guint32 number, bool back) {
  // Markers come back in the order sent: one sent before this one that has
  // not come back never will, and the keys before it have reached the page.
  while (!after_keys_.empty() && after_keys_.begin()->first <= number) {
    auto then = std::move(after_keys_.begin()->second);
    ++(back && after_keys_.begin()->first == number ? marker_counts_.back : marker_counts_.given_up);
    after_keys_.erase(after_keys_.begin());
    then();
  }
  wait_for_markers();
}

// A marker the view never gives back (one the page or the input method took)
// would hold its action for ever. Nothing tells how far the page has gone
// through the keys before it, and on a busy machine that takes tens of
// seconds: the actions waiting run once the view has given no key back for
// kMarkerWait while its web process answers.
void WebWindow::wait_for_markers() {
  if (marker_timer_) g_source_remove(marker_timer_);
  marker_timer_ = 0;
  if (after_keys_.empty()) return;
  marker_timer_ = g_timeout_add(kMarkerWait, [](gpointer self) -> gboolean {
    auto* w = static_cast<WebWindow*>(self);
    if (!webkit_web_view_get_is_web_process_responsive(w->view_)) return G_SOURCE_CONTINUE;
    w->marker_timer_ = 0;
    w->markers_back(w->after_keys_.empty() ? 0 : w->after_keys_.rbegin()->first, false);
    return G_SOURCE_REMOVE;
  }, this);
}

// The terminal's keys: a letter, backslash or left bracket.
static bool terminal_key(guint key) {
  return (key >= GDK_KEY_a && key <= GDK_KEY_z) || (key >= GDK_KEY_A && key <= GDK_KEY_Z) ||
         key == GDK_KEY_backslash || key == GDK_KEY_bracketleft;
}

bool WebWindow::for_terminal(GdkEventKey* event) const {
  if (!terminal_focused_ || gtk_window_get_focus(window_) != GTK_WIDGET(view_)) return false;
  const guint mods = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_HYPER_MASK |
                     GDK_META_MASK | GDK_MOD4_MASK;
  if ((event->state & mods) != GDK_CONTROL_MASK) return false;
  // Caps Lock gives the capital letter; a layout of other letters has given
  // the first layout's key (latin_meaning).
  if (terminal_key(event->keyval)) return true;
  // A layout whose key there is ASCII punctuation (Hebrew gives ' where the
  // first layout has W): the menu's shortcuts would take the first layout's
  // letter, as GTK matches them, so the terminal takes that letter.
  guint first = first_layout_key(event, gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(window_))));
  if (!terminal_key(first)) return false;
  event->keyval = first;
  event->group = 0;
  return true;
}

gboolean WebWindow::on_key_press(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  latin_meaning(event, gdk_keymap_get_for_display(gtk_widget_get_display(GTK_WIDGET(w->window_))));
  if (w->for_terminal(event)) {
    // Straight to the view, as the window does with keys that no shortcut
    // takes: the program in the terminal reads Ctrl+W, Ctrl+P, Ctrl+O... A
    // key that WebKit gives back unhandled comes here again and goes nowhere.
    gtk_window_propagate_key_event(w->window_, event);
    return TRUE;
  }
  return FALSE;
}

// A key event here has been through the page: on its way to the view, an
// input method may have sent it back to the window first (ibus and XIM
// servers hand back the keys they do not take), but only what the view gives
// back after the page goes on to its parent.
gboolean WebWindow::on_key_given_back(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* w = static_cast<WebWindow*>(self);
  if (w->after_keys_.empty()) return FALSE;
  if (is_marker(event) && event->time >= w->after_keys_.begin()->first && event->time <= w->next_marker_) {
    w->markers_back(event->time, true);
  } else {
    w->wait_for_markers();
  }
  return FALSE;
}

bool WebWindow::shows_app_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && g_str_has_prefix(uri, kAppOrigin);
}

void WebWindow::queue_event(const std::string& name, std::string payload) {
  pending_.push_back(name);
  pending_.push_back(std::move(payload));
  if (!flush_source_) {
    flush_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
      auto* w = static_cast<WebWindow*>(self);
      w->flush_source_ = 0;
      w->flush_events();
      return G_SOURCE_REMOVE;
    }, this, nullptr);
  }
}

void WebWindow::flush_events() {
  if (pending_.empty()) return;
  // To the web process's part of the window (web_extension.cpp), in call
  // order: name, payload, name, payload...
  webkit_web_view_send_message_to_page(view_, webkit_user_message_new("tarnel-events", event_texts_message(pending_)),
                                       nullptr, nullptr, nullptr);
}

void WebWindow::request_close() { gtk_window_close(window_); }

void WebWindow::destroy() { gtk_widget_destroy(GTK_WIDGET(window_)); }

}  // namespace tarnel::shell
