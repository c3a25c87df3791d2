#pragma once
// The quit protocol's answers to the shell's close and exit requests: while
// the quitting flag is clear, closing "main" and an exit request without an
// exit code are refused and the page gets "quitter" instead; the page then
// calls app_quit, which sets the flag and ends the process.
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace tarnel {

// A close request of the window `label`. Returns true when the window may
// close; false when the close is refused ("quitter" was sent to every window).
bool on_close_request(App& app, const std::string& label);

// An exit request of the event loop, with the exit code it carries if any.
// Returns true when the exit may go on; false when it is refused ("quitter"
// was sent to every window).
bool on_exit_request(App& app, std::optional<int> code);

// Ends the programs that must not outlive the process (the commands that
// panels run, with what they started): SIGTERM, then SIGKILL after a short
// grace. Every way out of the process calls it; runs that start afterwards
// are killed at once.
void end_child_processes();

}  // namespace tarnel
