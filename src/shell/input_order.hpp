#pragma once
// Keys wait for the clicks made before them. WebKit hands a key event to the
// page at once, but a mouse button event only once the page has taken the
// mouse event before it; so while the page is busy, a key pressed right
// after a click reached the page before the click did: Delete went to the
// row selected before, and a key meant for the row clicked went to the
// editor that had the keyboard until the click.
//
// The window counts the button releases it hands its view; the bridge's world
// of the page tells of each release the page sees ("shell:pointer_seen"),
// those in the frames of its origin that run no script included, and a world
// of every other frame of each release that frame sees (a click in a preview
// or a viewer lands there, never in the page; bridge.hpp). A key event that
// comes while a release handed over less than a second ago has not been seen
// waits here, with every key event behind it, until the page has seen that
// release; then they go to the view in their order. The second bounds the
// wait for a release nobody tells of. In a frame that may run no script
// (the Markdown and SVG previews) nothing sees a release: the page tells
// where such a frame lies while the pointer is over it, and a release there
// holds no key back (a key may then reach the page before that click does).
// A page that never said it tells of releases has its keys go through as
// they come.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <deque>
#include <functional>
#include <optional>

namespace tarnel::shell {

class InputOrder {
 public:
  explicit InputOrder(WebKitWebView* view);
  ~InputOrder();
  InputOrder(const InputOrder&) = delete;
  InputOrder& operator=(const InputOrder&) = delete;

  // The page tells of button releases from now on.
  void page_reports();
  // The page saw one more button release.
  void release_seen();
  // The pointer is over a frame where no release is seen, at this place of
  // the page (CSS pixels: x, y, width, height); none: it has left. The page
  // tells of it once it has had the pointer's move there, which may be after
  // the window handed it a click in that frame: the last releases counted
  // unseen that lie in it were that frame's.
  void silent_frame(std::optional<std::array<double, 4>> place);
  // The page is gone or replaced: its count starts again; keys waiting go
  // to the view.
  void page_replaced();

  // A click of the primary button in the frame where no release is seen (its
  // press and release there, a few pixels apart at most): the release's
  // place in the page's pixels and the modifier keys held. Nothing in such a
  // frame hears it; the page learns of it through this.
  std::function<void(double x, double y, guint state)> on_silent_click;

  // How long a key waits at most for a release the page has not seen.
  static constexpr gint64 kLongestWait = G_USEC_PER_SEC;

  // What happened since the view was made: releases counted, reports of
  // releases seen, releases given up unseen after the longest wait, key
  // events held back, releases in a frame where none is seen (not counted).
  struct Counts {
    guint64 released = 0, seen = 0, given_up = 0, held = 0, silent = 0;
  };
  const Counts& counts() const { return counts_; }

 private:
  // A release the page has not seen: when (monotonic), where (the page's
  // pixels), and whether it ended a click (with the modifiers then held).
  struct Release {
    gint64 at;
    double x, y;
    bool click;
    guint state;
  };
  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_button_release(GtkWidget* widget, GdkEventButton* event, gpointer self);
  static gboolean on_key(GtkWidget* widget, GdkEventKey* event, gpointer self);
  static gboolean on_timer(gpointer self);
  // Releases unseen for longer than the longest wait are given up.
  void forget_old(gint64 now);
  void arm_timer(gint64 now);
  void let_keys_go();
  // The place of a button event in the page's pixels.
  std::array<double, 2> page_point(const GdkEventButton* event) const;
  // Whether a place of the page lies in the silent frame.
  bool in_silent_frame(std::array<double, 2> point) const;
  // A release of the silent frame: counted as such, and told of when it
  // ended a click.
  void silent_release(const Release& r);

  WebKitWebView* view_;
  gulong release_handler_ = 0, button_press_handler_ = 0, press_handler_ = 0, key_release_handler_ = 0;
  bool reports_ = false;
  std::optional<std::array<double, 4>> silent_;
  std::optional<std::array<double, 2>> press_;  // where the primary button last went down
  std::deque<Release> unseen_;  // oldest first
  std::deque<GdkEvent*> held_;  // key events waiting, in their order
  guint timer_ = 0;
  bool delivering_ = false;
  Counts counts_;
};

}  // namespace tarnel::shell
