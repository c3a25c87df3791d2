#pragma once
// Whether a program can be found the way a shell finds it: without running
// anything.
#include <string>
#include <string_view>

namespace tarnel::platform {

// Whether `word` names a program: a word holding "/" is looked at directly
// (relative to the core's current folder), any other word in each folder of
// `search_path` (":"-separated; an empty entry is the current folder). A
// program is a regular file (links followed) with execute permission. The
// empty word names nothing.
bool program_exists(std::string_view word, std::string_view search_path);

}  // namespace tarnel::platform
