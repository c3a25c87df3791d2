#pragma once
// The bridge between a window's page and the core: scripts put into the app's
// top-level page, the message handler that receives requests, the replies,
// and the navigation guard that keeps the window on the app's own page.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "lib/dispatch.hpp"
#include "lib/json.hpp"

namespace tarnel::shell {

class GtkShell;
class WebWindow;

// The isolated script world that alone reaches the message handler.
inline constexpr const char* kBridgeWorld = "tarnel-bridge";
inline constexpr const char* kHandlerName = "tarnel";
// The world of every sub-frame that tells the window of the releases the
// frame sees, and its handler (no reply, nothing else taken).
inline constexpr const char* kFramePointerWorld = "tarnel-frame-pointer";
inline constexpr const char* kFramePointerHandler = "tarnelPointer";

// Adds the bridge's scripts (top frame only, app pages only) and the message
// handler with reply (in the bridge's world) to a window's content manager;
// and the sub-frames' script that tells of their button releases, with its
// own handler in a world of its own.
void install_bridge(WebKitUserContentManager* content, const std::string& label);

// Connects the handler of a window's requests to the shell.
void connect_bridge(GtkShell& shell, WebWindow& window);

// Keeps a window on the app's pages: top-level navigation elsewhere is refused,
// new windows are not opened (http, https, mailto and tel links clicked in
// frames open with the system's default handler instead).
void guard_navigation(GtkShell& shell, WebWindow& window);

// The request of the bridge's world for the next piece of a long text of a
// reply (see script_reply): {name}; answers {text} (its next 256 KiB, then
// 1 MiB at most, whole characters), the last piece dropping the text.
inline constexpr const char* kTextPart = "shell:text_part";
void send_text_part(WebWindow& window, const Json& args, ReplySink& reply);
// The request of the bridge's world for the next run of a long listing of a
// reply: {name}; answers {json, last} (the JSON text of the run's array, and
// whether it is the last), the last run dropping the listing.
inline constexpr const char* kListingPart = "shell:listing_part";
void send_listing_part(WebWindow& window, const Json& args, ReplySink& reply);
// The bridge's world telling of the page's button releases (InputOrder):
// {start: true} once the page is up, then {} for each release it sees, and
// {silent: [x, y, width, height] | null} as the pointer goes over a frame
// that may run no script and leaves it.
inline constexpr const char* kPointerSeen = "shell:pointer_seen";
// The bridge's world telling where the page's keyboard focus goes:
// {terminal: true} once it is in a terminal whose program runs,
// {terminal: false} once it has left it, the terminal has gone or its
// program has ended (WebWindow::set_terminal_focused).
inline constexpr const char* kTerminalFocus = "shell:terminal_focus";
// The bridge's world asking for the text of the PRIMARY selection (the text
// last selected in any application), for a middle click's paste: answers
// the text, or null when there is none.
inline constexpr const char* kPrimaryText = "shell:primary_text";
// Drops the long texts waiting for `view` (its page is replaced, or it goes).
void drop_texts(WebKitWebView* view);

// A reply to one page request of `window`'s page, sent through WebKit's reply
// of the script message: an envelope {ok, value} / {ok, json} / {ok, fetch}
// (raw bytes waiting on the app scheme) / {ok, texts, fetch, value} (a value
// whose long texts wait under the names in "fetch", taken with kTextPart) /
// {ok, error}. What waits is kept for the page only while it is the one
// `window` shows.
std::unique_ptr<ReplySink> script_reply(WebKitScriptMessageReply* reply, JSCContext* js, GtkShell* shell,
                                        WebWindow* window);

}  // namespace tarnel::shell
