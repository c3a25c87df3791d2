#pragma once
// The number of files the process may hold open at once.

namespace tarnel::platform {

// Raises the soft limit on open descriptors to the hard limit, so that many
// connections, terminals and transfers at once do not run out of them where
// the desktop starts programs with a low soft limit. Answers the soft limit
// in force afterwards (0 when the system does not say).
unsigned long raise_open_files_limit();

// The soft limit in force (0 when the system does not say; the largest
// value for no limit).
unsigned long open_files_limit();

}  // namespace tarnel::platform
