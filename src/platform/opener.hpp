#pragma once
// Opening a local file with the application the desktop associates with its
// type (freedesktop default applications through GIO: desktop entries and
// mimeapps.list), never through a shell.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarnel::opener {

// How long a started application is watched: one that ends with a failure
// within it counts as a failed opening; one still running after it has
// opened the file.
inline constexpr std::chrono::milliseconds kSettle{1500};

// Opens the file at the absolute `path`. Returns nothing on success, the
// system's error text when no application can be found or started, or the
// empty text when the application ended with a failure.
std::optional<std::string> open_with_default(const std::string& path);

// An application installed on the desktop: its name as menus show it, its
// desktop entry's file, and whether it is the default one for a type.
struct Application {
  std::string name;
  std::string path;
  bool is_default = false;
};

// The content type of a file: read from the file itself (its name and first
// bytes) when `read_file`, else guessed from the name alone. Empty when
// nothing is known.
std::string content_type_of(const std::string& path, bool read_file);

// The applications registered for a content type, the default one first.
std::vector<Application> applications_for(const std::string& content_type);

inline constexpr const char* kUnknownApplicationText = "Application introuvable";

// Opens the file at the absolute `path` with the application whose desktop
// entry is `application` (one of the desktop's installed applications, else
// "Application introuvable"). The result as open_with_default's.
std::optional<std::string> open_with(const std::string& path, const std::string& application);

}  // namespace tarnel::opener
