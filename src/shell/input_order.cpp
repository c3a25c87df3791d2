/*
 * Holds back the view's key events while button releases it handed the page are still unseen, then
 * replays them in order. Signal handlers on the view queue each release, oldest first, and copy
 * each key into a held queue whenever a release or an earlier key is waiting. Reports from the
 * page pop releases, a silent-frame report moves releases out of the queue, and a timer drops
 * releases older than the longest wait. Once no release is pending, the held keys go back to the
 * view through gtk_widget_event.
 */
#include "shell/input_order.hpp"

#include <cmath>
#include <utility>
#include <vector>

namespace tarnel::shell {

InputOrder::InputOrder(WebKitWebView* view) : view_(view) {
  // The reference keeps the view alive until the destructor has disconnected the handlers from it.
  g_object_ref(view_);
  // Connected handlers run before the view's own (the signals run last).
  release_handler_ = g_signal_connect(view_, "button-release-event", G_CALLBACK(on_button_release), this);
  button_press_handler_ = g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
  press_handler_ = g_signal_connect(view_, "key-press-event", G_CALLBACK(on_key), this);
  key_release_handler_ = g_signal_connect(view_, "key-release-event", G_CALLBACK(on_key), this);
}

InputOrder::~InputOrder() {
  // The timer's callback gets this object, so it must not fire once the object is gone; held keys
  // are freed, never delivered.
  if (timer_) g_source_remove(timer_);
  for (GdkEvent* e : held_) gdk_event_free(e);
  g_signal_handler_disconnect(view_, release_handler_);
  g_signal_handler_disconnect(view_, button_press_handler_);
  g_signal_handler_disconnect(view_, press_handler_);
  g_signal_handler_disconnect(view_, key_release_handler_);
  g_object_unref(view_);
}

void InputOrder::page_reports() {
  reports_ = true;
  // What a page before it said of its frames is not this page's.
  silent_.reset();
  press_.reset();
}

void InputOrder::release_seen() {
  ++counts_.seen;
  // The oldest pending release is taken as the one seen; a report with nothing pending, its
  // release already given up, pops nothing.
  if (!unseen_.empty()) unseen_.pop_front();
  forget_old(g_get_monotonic_time());
  if (unseen_.empty()) let_keys_go();
}

void InputOrder::silent_frame(std::optional<std::array<double, 4>> place) {
  silent_ = place;
  if (!place) return;
  forget_old(g_get_monotonic_time());
  std::vector<Release> found;
  // Only the newest releases are checked, from the back, and the scan stops at the first one
  // outside the frame: with A outside and B, C inside, B and C move and A keeps waiting.
  while (!unseen_.empty() && in_silent_frame({unseen_.back().x, unseen_.back().y})) {
    found.push_back(unseen_.back());
    unseen_.pop_back();
    // They leave the released count, which counts releases handed to the page and left to its
    // reports.
    --counts_.released;
  }
  // Walking the found list backwards reports the silent clicks oldest first.
  for (auto it = found.rbegin(); it != found.rend(); ++it) silent_release(*it);
  if (!found.empty() && unseen_.empty()) let_keys_go();
}

void InputOrder::silent_release(const Release& r) {
  ++counts_.silent;  // nobody will tell of it: no key waits for it
  if (r.click && on_silent_click) on_silent_click(r.x, r.y, r.state);
}

std::array<double, 2> InputOrder::page_point(const GdkEventButton* event) const {
  GtkWidget* view = GTK_WIDGET(view_);
  GdkWindow* window = gtk_widget_get_window(view);
  int ox = 0, oy = 0;
  if (window) gdk_window_get_origin(window, &ox, &oy);
  // When the view draws into its parent's GdkWindow, that window's origin is the parent's, so the
  // view's allocation is added to reach its own corner.
  if (window && !gtk_widget_get_has_window(view)) {
    GtkAllocation a;
    gtk_widget_get_allocation(view, &a);
    ox += a.x;
    oy += a.y;
  }
  double zoom = webkit_web_view_get_zoom_level(view_);
  if (zoom <= 0) zoom = 1;
  // Example: x_root 500, origin 100, zoom 2 gives x 200 in the page's pixels.
  return {(event->x_root - ox) / zoom, (event->y_root - oy) / zoom};
}

bool InputOrder::in_silent_frame(std::array<double, 2> point) const {
  if (!silent_) return false;
  const auto& [x, y] = point;
  const auto& [left, top, width, height] = *silent_;
  // Right and bottom edges are outside: with left 10 and width 20, x 30 is not in the frame.
  return x >= left && y >= top && x < left + width && y < top + height;
}

void InputOrder::page_replaced() {
  reports_ = false;
  silent_.reset();
  press_.reset();
  unseen_.clear();
  let_keys_go();
}

gboolean InputOrder::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* o = static_cast<InputOrder*>(self);
  if (event->type != GDK_BUTTON_PRESS) return FALSE;  // the second press of a double click came as one too
  // Any press clears the last primary press, so a release after a press of another button is never
  // a click.
  o->press_.reset();
  if (event->button == GDK_BUTTON_PRIMARY) o->press_ = o->page_point(event);
  return FALSE;
}

gboolean InputOrder::on_button_release(GtkWidget*, GdkEventButton* event, gpointer self) {
  auto* o = static_cast<InputOrder*>(self);
  // Every plain release reaches the page, or a frame of it, as a "mouseup";
  // the view takes it.
  if (!o->reports_ || event->type != GDK_BUTTON_RELEASE) return FALSE;
  auto [x, y] = o->page_point(event);
  auto press = std::exchange(o->press_, std::nullopt);
  // A press and release apart is a selection or a drag, not a click.
  constexpr double kClickSlop = 4;
  // Example: press at (10, 10), release at (13, 15): y differs by 5, more than 4, so it is no
  // click.
  bool click = press && event->button == GDK_BUTTON_PRIMARY && std::abs(x - (*press)[0]) <= kClickSlop &&
               std::abs(y - (*press)[1]) <= kClickSlop;
  Release r{g_get_monotonic_time(), x, y, click, event->state};
  if (o->in_silent_frame({x, y})) {
    o->silent_release(r);
    return FALSE;
  }
  o->unseen_.push_back(r);
  ++o->counts_.released;
  return FALSE;
}

gboolean InputOrder::on_key(GtkWidget*, GdkEventKey* event, gpointer self) {
  auto* o = static_cast<InputOrder*>(self);
  // Replayed keys come back through this handler via gtk_widget_event; without this check they
  // would be held again and never reach the view.
  if (o->delivering_) return FALSE;
  gint64 now = g_get_monotonic_time();
  o->forget_old(now);
  // Once one key is held, every later key is held too, so keys never overtake one another.
  if (o->unseen_.empty() && o->held_.empty()) return FALSE;
  o->held_.push_back(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  ++o->counts_.held;
  o->arm_timer(now);
  return TRUE;  // the view sees it later, in its turn
}

void InputOrder::forget_old(gint64 now) {
  while (!unseen_.empty() && now - unseen_.front().at >= kLongestWait) {
    unseen_.pop_front();
    ++counts_.given_up;
  }
}

void InputOrder::arm_timer(gint64 now) {
  // At most one timer runs, and none while no release is pending.
  if (timer_ || unseen_.empty()) return;
  gint64 left = unseen_.front().at + kLongestWait - now;
  // Rounded up so the timer never fires before the oldest release's wait is over: 250000 µs after
  // it, 750000 µs are left and the timer is set for 750 ms; 1 µs left gives 1 ms.
  guint ms = left <= 0 ? 0 : static_cast<guint>((left + 999) / 1000);
  timer_ = g_timeout_add(ms, on_timer, this);
}

gboolean InputOrder::on_timer(gpointer self) {
  auto* o = static_cast<InputOrder*>(self);
  o->timer_ = 0;
  gint64 now = g_get_monotonic_time();
  o->forget_old(now);
  if (o->unseen_.empty()) o->let_keys_go();
  else o->arm_timer(now);
  return G_SOURCE_REMOVE;
}

void InputOrder::let_keys_go() {
  if (timer_) {
    g_source_remove(timer_);
    timer_ = 0;
  }
  // A call made while replaying leaves the running loop to deliver the rest.
  if (delivering_) return;
  delivering_ = true;
  while (!held_.empty()) {
    GdkEvent* e = held_.front();
    held_.pop_front();
    gtk_widget_event(GTK_WIDGET(view_), e);
    gdk_event_free(e);
  }
  delivering_ = false;
}

}  // namespace tarnel::shell
