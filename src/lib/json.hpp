#pragma once
// JSON values of the core and the one writer every result and event goes through.
#include <nlohmann/json.hpp>
#include <string>

namespace tarnel {

// Records keep their keys in the order they are declared, so every value the
// core builds is an ordered_json.
using Json = nlohmann::ordered_json;

// Compact JSON: no white space, control characters as \b \t \n \f \r or
// lower-case \u00xx, everything else (slash, non-ASCII) unescaped UTF-8.
// Invalid UTF-8 (file names on Linux may hold any byte) is replaced by U+FFFD
// instead of throwing, so a reply is always produced.
inline std::string to_json_text(const Json& v) {
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnel
