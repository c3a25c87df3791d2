#pragma once
// The bridge between a window's page and the core: scripts put into the app's
// top-level page, the message handler that receives requests, the replies,
// and the navigation guard that keeps the window on the app's own page.
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "lib/dispatch.hpp"

namespace tarnel::shell {

class GtkShell;
class WebWindow;

// The isolated script world that alone reaches the message handler.
inline constexpr const char* kBridgeWorld = "tarnel-bridge";
inline constexpr const char* kHandlerName = "tarnel";

// Adds the bridge's scripts (top frame only, app pages only) and the message
// handler with reply (in the bridge's world) to a window's content manager.
void install_bridge(WebKitUserContentManager* content, const std::string& label);

// Connects the handler of a window's requests to the shell.
void connect_bridge(GtkShell& shell, WebWindow& window);

// Keeps a window on the app's pages: top-level navigation elsewhere is refused,
// new windows are not opened (http, https, mailto and tel links clicked in
// frames open with the system's default handler instead).
void guard_navigation(GtkShell& shell, WebWindow& window);

// A reply to one page request, sent through WebKit's reply of the script
// message: an envelope {ok, json} / {ok, bytes: ArrayBuffer} / {ok, error}.
std::unique_ptr<ReplySink> script_reply(WebKitScriptMessageReply* reply, JSCContext* js);

}  // namespace tarnel::shell
