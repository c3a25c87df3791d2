#pragma once
// The composition root: the one place that knows every area. It builds the
// managed states, fills the command table and runs the setup step; the window
// program and the test host call it, and no area includes it.
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace tarnel {

// Adds every managed state, in the order the areas expect, and every area's
// commands to the command table.
void assemble(App& app);

// Every area's rows of the command table (part of `assemble`).
void register_all_commands(CommandTable& table);

// The setup step, run once on the main thread before the page loads. Returns
// an error text when start-up must stop.
std::optional<std::string> app_setup(App& app);

// Removes the preview folder "apercus" with everything in it; failures are
// ignored.
void vider_apercus();

}  // namespace tarnel
