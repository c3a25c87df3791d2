#pragma once

namespace tarnel {

// Copies each data file ("clients.json", "agents.json", "cles.json") that is
// missing from the data folder from the older identity's folder. Never
// replaces a file and never leaves a partial one; a failed copy is reported on
// standard error as "Reprise de {} impossible : {}".
void take_over_data_files();

}  // namespace tarnel
