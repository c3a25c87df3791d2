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

// Where a text cut at a byte count is whole again: the length of `bytes` less
// a character begun in its last three bytes and cut short at its end, and the
// count of continuation bytes (at most three) that open it.
std::size_t whole_end(std::string_view bytes);
std::size_t split_start(std::string_view bytes);

// Length of the valid UTF-8 sequence that starts at s[i], a byte >= 0x80, or
// 0 when there is none (stray continuation byte, overlong form, surrogate,
// beyond U+10FFFF, cut short). Inline: the hot loops of text decoding and of
// the JSON writer call it for every non-ASCII character.
inline std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace tarnel::unicode
