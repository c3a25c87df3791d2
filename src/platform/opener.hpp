#pragma once
// Opening a local file with the application the desktop associates with its
// type (freedesktop default applications through GIO: desktop entries and
// mimeapps.list), never through a shell.
#include <chrono>
#include <optional>
#include <string>

namespace tarnel::opener {

// How long a started application is watched: one that ends with a failure
// within it counts as a failed opening; one still running after it has
// opened the file.
inline constexpr std::chrono::milliseconds kSettle{1500};

// Opens the file at the absolute `path`. Returns nothing on success, the
// system's error text when no application can be found or started, or the
// empty text when the application ended with a failure.
std::optional<std::string> open_with_default(const std::string& path);

}  // namespace tarnel::opener
