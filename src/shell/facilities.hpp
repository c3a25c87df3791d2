#pragma once
// The shell facilities of the pages ("shell:" requests): native dialogs,
// opening addresses and paths, showing a path in the file manager, window
// metrics, dragging files out; and files dropped onto a window, reported to
// its page as "shell:drop".
#include <cstddef>
#include <memory>
#include <string>

#include "lib/dispatch.hpp"
#include "lib/json.hpp"

namespace tarnel::shell {

class GtkShell;
class WebWindow;

// Answers the facility `name` for `window` through `reply` (at once, or when
// a dialog closes). Unknown names are rejected with the not-found text.
void run_facility(GtkShell& shell, WebWindow& window, const std::string& name, const Json& args,
                  std::unique_ptr<ReplySink> reply);

// Opens an http, https, mailto or tel address with the system's default
// handler. Returns an error text on failure.
std::string open_address(const std::string& uri);

// Answers the text of the PRIMARY selection (kPrimaryText), or null when it
// holds none or more than kPrimaryMost bytes.
inline constexpr std::size_t kPrimaryMost = std::size_t{16} << 20;
void send_primary_text(std::unique_ptr<ReplySink> reply);

// Reports files dragged over and dropped onto the window's web view.
void connect_drops(GtkShell& shell, WebWindow& window);

}  // namespace tarnel::shell
