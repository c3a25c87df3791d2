#pragma once
// Path texts that no command passes on.
#include <string_view>

namespace tarnel {

// The refusal of such a path.
inline constexpr const char* kInvalidPathText = "Chemin invalide";

// Whether a path text holds a NUL: the system cuts a path there, so
// "a.txt\0.bak" would reach a.txt. Page commands refuse such paths.
inline bool path_holds_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// Throws CommandError(kInvalidPathText) for a path that holds a NUL, is
// longer than the system's path limit or is not UTF-8 text: for paths that go
// on to a server, some of which end the whole connection over such a request.
void check_path_text(std::string_view path);

}  // namespace tarnel
