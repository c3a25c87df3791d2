#pragma once
// JSON values of the core and the one writer every result and event goes through.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarnel {

// Records keep their keys in the order they are declared, so every value the
// core builds is an ordered_json.
using Json = nlohmann::ordered_json;

// Compact JSON: no white space, control characters as \b \t \n \f \r or
// lower-case \u00xx, everything else (slash, non-ASCII) unescaped UTF-8.
// Invalid UTF-8 (file names on Linux may hold any byte) is replaced by U+FFFD
// instead of throwing, so a reply is always produced.
// The writer walks the value itself: file contents of up to 20 MiB cross to
// the page as one string, and a byte-by-byte escaper is the slow part of
// opening a large file.
std::string to_json_text(const Json& v);

// Appends `s` as a JSON string (quotes included) with the rules above.
void append_json_string(std::string& out, std::string_view s);

}  // namespace tarnel
