#pragma once
// One window of the program: a GtkWindow holding a vertical box (a menu bar
// may go on top) and a web view that shows one page of the app with the
// bridge. Every window has a label ("main", "impression"); the bridge and the
// shell facilities are the same for all of them.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "shell/input_order.hpp"

namespace tarnel::shell {

class GtkShell;

struct WindowOptions {
  std::string label;
  std::string title;
  int width = 800;   // inner size, logical pixels
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  // The page's background colour (CSS syntax), shown from the first frame,
  // before the page paints; empty: the theme's.
  std::string background = {};
};

class WebWindow {
 public:
  WebWindow(GtkShell& shell, const WindowOptions& opts);
  ~WebWindow();
  WebWindow(const WebWindow&) = delete;
  WebWindow& operator=(const WebWindow&) = delete;

  const std::string& label() const { return label_; }
  GtkShell& shell() const { return shell_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }
  GtkAccelGroup* accel_group() const { return accel_; }

  // Puts `bar` above the web view, replacing the previous menu bar.
  void set_menu_bar(GtkWidget* bar);
  GtkWidget* menu_bar() const { return menu_bar_; }

  // Loads a page of the app ("index.html", "print.html"; a "#fragment" may
  // follow the file name).
  void load(const std::string& file);
  // Whether the top frame may go to `uri` (an address of the app): only the
  // page the shell is loading, or an anchor of the page shown. Reloads and
  // the page's own navigations are refused, so the page is never unloaded
  // and never asks whether to leave.
  bool navigation_allowed(const std::string& uri, WebKitNavigationType type) const;
  // The page file last loaded, without its fragment.
  const std::string& page_file() const { return file_; }
  // True when the view shows a page of the app (the bridge answers only then).
  bool shows_app_page() const;
  // True once the page last loaded has finished loading, until its web
  // process ends or another load starts.
  bool page_loaded() const { return page_loaded_; }
  // Changes whenever the page is replaced (a load starts, the process ends).
  unsigned page_generation() const { return generation_; }

  // Runs `then` once the web view has taken every key press it got before
  // the key event being handled now: a key event with no meaning goes
  // through the view after them, and `then` runs when it comes back
  // unhandled. Nothing runs when the page has no process. Should it never
  // come back, `then` runs once the view has given no key back for
  // kMarkerWait.
  void after_keys_sent_before(const GdkEvent* current, std::function<void()> then);
  static constexpr guint kMarkerWait = 30000;  // ms
  // Markers sent, markers given back, and markers given up (their actions
  // ran without them).
  struct MarkerCounts {
    guint64 sent = 0, back = 0, given_up = 0;
  };
  const MarkerCounts& marker_counts() const { return marker_counts_; }

  // Keys held back until the page has seen the clicks made before them.
  InputOrder& input_order() { return *input_order_; }

  // Whether the page's keyboard focus is in a terminal, as the bridge's
  // world tells (kTerminalFocus). Its Ctrl keys then go to the terminal's
  // program before the menu's shortcuts see them.
  void set_terminal_focused(bool focused) { terminal_focused_ = focused; }
  // Whether `event` is a key that goes to the focused terminal rather than
  // to the menu: Ctrl with a letter and no other modifier, Ctrl+\ and Ctrl+[,
  // as the first layout gives them (the event then carries that key).
  bool for_terminal(GdkEventKey* event) const;

  // Queues an event for the page; events are sent in order, in batches.
  void queue_event(const std::string& name, std::string payload);
  void flush_events();

  // Asks the window to close, as its close button does (subject to the quit
  // protocol for "main").
  void request_close();
  // Destroys the window without asking.
  void destroy();

 private:
  GtkShell& shell_;
  std::string label_;
  GtkWindow* window_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::unique_ptr<InputOrder> input_order_;
  GtkAccelGroup* accel_ = nullptr;
  // Events waiting, in order: name, payload (a JSON text), name, payload...
  std::vector<std::string> pending_;
  guint flush_source_ = 0;
  std::string file_;
  std::string armed_load_;  // the address load() asked for, until its load starts
  bool page_loaded_ = false;
  bool terminal_focused_ = false;
  unsigned generation_ = 0;
  // Actions waiting for their marker key events, by the event's time field
  // (markers are numbered in the order sent).
  std::map<guint32, std::function<void()>> after_keys_;
  guint32 next_marker_ = 0;
  guint marker_timer_ = 0;
  MarkerCounts marker_counts_;
  // Runs the actions of the markers up to `number`, in order; `back`: the
  // marker `number` came back.
  void markers_back(guint32 number, bool back);
  void wait_for_markers();

  // Shows the view, hidden until its first page has committed.
  void show_view();
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                        gpointer self);
  static gboolean on_key_press(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_key_given_back(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_map(GtkWidget* widget, GdkEvent* event, gpointer self);
  void apply_minimum();
  void page_replaced();

  GdkRectangle work_area_{0, 0, 0, 0};
  int min_width_ = 0, min_height_ = 0;
  int frame_width_ = 0, frame_height_ = 0;  // the window manager's frame, once mapped
  bool fitted_ = false;

  friend class GtkShell;
};

}  // namespace tarnel::shell
