#pragma once
// What the assistant server writes and reads on the wire: compact JSON whose
// objects have their members in ascending byte order at every depth, and the
// bounded reading of request bodies.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace tarnel::mcp {

inline constexpr std::size_t kMaxBody = 64u * 1024 * 1024;
inline constexpr std::size_t kMaxDepth = 512;

// `v` with the members of every object in ascending byte order of their names.
Json sorted(Json v);

// The compact text of `v` with its members in byte order; invalid UTF-8 in
// strings is replaced, never thrown.
std::string wire_text(Json v);

// Whether the arrays and objects of a JSON text nest at most `limit` deep
// (brackets inside strings do not count). Says nothing of the text's validity.
bool nesting_within(std::string_view text, std::size_t limit);

// The one JSON value of a request body: none when the body is not UTF-8, nests
// deeper than the limit, or is not exactly one JSON value.
std::optional<Json> parse_body(const std::string& body);

}  // namespace tarnel::mcp
