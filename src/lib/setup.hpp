#pragma once
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace tarnel {

// The setup step, run once on the main thread before the page loads. Returns
// an error text when start-up must stop.
std::optional<std::string> app_setup(App& app);

// Copies each data file ("clients.json", "agents.json", "cles.json") that is
// missing from the data folder from the older identity's folder. Never
// replaces a file and never leaves a partial one; a failed copy is reported on
// standard error as "Reprise de {} impossible : {}".
void take_over_data_files();

// Removes the preview folder "apercus" with everything in it; failures are
// ignored.
void vider_apercus();

}  // namespace tarnel
