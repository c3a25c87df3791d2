#pragma once
#include <optional>
#include <string>

#include "lib/app.hpp"

namespace tarnel {

// The setup step, run once on the main thread before the page loads. Returns
// an error text when start-up must stop.
std::optional<std::string> app_setup(App& app);

// Removes the preview folder "apercus" with everything in it; failures are
// ignored.
void vider_apercus();

}  // namespace tarnel
