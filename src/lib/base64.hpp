#pragma once
// Base64 with the standard alphabet (RFC 4648).
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::base64 {

// With padding.
std::string encode(std::string_view bytes);
// The same, appended to `out`.
void encode_into(std::string& out, std::string_view bytes);

// Strict decoding: only the standard alphabet, a length that is a multiple of
// four, padding where required and nowhere else, unused bits zero. Answers
// nothing for any other text (white space included).
std::optional<std::string> decode_strict(std::string_view text);

}  // namespace tarnel::base64
