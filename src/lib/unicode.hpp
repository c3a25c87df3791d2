#pragma once
// Unicode helpers on UTF-8 texts (ICU): full lower-case mapping and trimming
// of White_Space characters.
#include <string>
#include <string_view>

namespace tarnel::unicode {

// The full Unicode lower-case mapping with the root locale (a capital sigma
// at the end of a word becomes the final sigma). Invalid sequences are kept
// as they are as far as ICU allows.
std::string lower(std::string_view s);

// Whether the code point has the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at both ends.
std::string trim(std::string_view s);

// Decodes the next code point of `s` at `i` (advancing `i`); an invalid
// sequence gives U+FFFD and advances one byte.
char32_t next_code_point(std::string_view s, std::size_t& i);

// `bytes` decoded as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Whether `bytes` is valid UTF-8 (NUL bytes included).
bool valid_utf8(std::string_view bytes);

}  // namespace tarnel::unicode
