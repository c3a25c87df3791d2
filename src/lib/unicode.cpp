/*
 * Lower-cases, trims, checks and repairs UTF-8 text, with ICU for case mapping, decoding and the
 * White_Space property. ASCII-only input takes fast paths that test eight bytes per 64-bit word.
 * Other text goes through one ICU case map per thread, or through next_code_point, which turns
 * each invalid sequence into U+FFFD and a one-byte step. trim is built on next_code_point and
 * is_white_space, and lossy_utf8 on valid_utf8 and the same ICU decoder. whole_end and split_start
 * find the ends of a character that a byte cut split in two.
 */
#include "lib/unicode.hpp"

#include <cstdint>
#include <cstring>

#include <glib.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/utf8.h>

#include <memory>

namespace tarnel::unicode {

namespace {

// Whether `s` holds only ASCII, eight bytes at a time.
bool all_ascii(std::string_view s) {
  std::size_t i = 0, n = s.size();
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    // Any byte of 0x80 or above sets its top bit, so this mask catches a non-ASCII byte anywhere
    // among the eight; memcpy avoids an unaligned load.
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  }
  return true;
}

using CaseMap = std::unique_ptr<UCaseMap, void (*)(UCaseMap*)>;

}  // namespace

std::string lower(std::string_view s) {
  if (s.empty()) return {};
  // ASCII maps to ASCII letter by letter in the root locale: a folder's
  // hundred thousand names sort without a call into ICU each.
  if (all_ascii(s)) {
    std::string out(s);
    for (auto& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // One case map per thread, opened once.
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first non-ASCII call in each thread; if opening fails the pointer stays null,
  // and every later call on that thread answers the text unchanged.
  thread_local CaseMap map(ucasemap_open("", 0, &status), ucasemap_close);
  if (!map) return std::string(s);
  // Lower-casing can lengthen a text, so the first try allows three output bytes per input byte
  // plus slack; on overflow ICU reports the needed length n, and the second call gets n plus one
  // bytes.
  std::string out(s.size() * 3 + 16, '\0');
  status = U_ZERO_ERROR;
  int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                   s.data(), static_cast<int32_t>(s.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(n) + 1, '\0');
    status = U_ZERO_ERROR;
    n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                             static_cast<int32_t>(s.size()), &status);
  }
  // Any other ICU failure falls back to the input unchanged.
  if (U_FAILURE(status)) return std::string(s);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

bool is_white_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

char32_t next_code_point(std::string_view s, std::size_t& i) {
  int32_t idx = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(s.data(), idx, static_cast<int32_t>(s.size()), c);
  // U8_NEXT gives a negative value for an ill-formed sequence; stepping a single byte, not to idx,
  // lets the caller resume at the very next byte.
  if (c < 0) {
    i += 1;
    return 0xFFFD;
  }
  i = static_cast<std::size_t>(idx);
  return static_cast<char32_t>(c);
}

std::string trim(std::string_view s) {
  std::size_t start = 0;
  std::size_t end = s.size();
  // Leading.
  while (start < end) {
    std::size_t j = start;
    char32_t c = next_code_point(s, j);
    // A U+FFFD stops trimming on either side, whether it came from bad bytes or was in the text,
    // so invalid bytes at the ends are kept.
    if (c == 0xFFFD || !is_white_space(c)) break;
    start = j;
  }
  // Trailing: find the start of the last character repeatedly.
  while (end > start) {
    // Walks back over continuation bytes to the lead byte, never past start; if that character
    // does not end exactly at end, the tail is malformed and trimming stops. Example: a trailing
    // U+3000 (three bytes) gives k = end - 3 and j = end, so it is removed.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    std::size_t j = k;
    char32_t c = next_code_point(s, j);
    if (j != end || c == 0xFFFD || !is_white_space(c)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string lossy_utf8(std::string_view bytes) {
  // Valid input is copied whole, without the per-character rebuild.
  if (valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    int32_t idx = static_cast<int32_t>(i);
    UChar32 c;
    U8_NEXT(bytes.data(), idx, static_cast<int32_t>(bytes.size()), c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
      // U8_NEXT may consume several bytes of a broken sequence, and each such run becomes one
      // U+FFFD; at least one byte is always skipped, so the loop advances.
      i = static_cast<std::size_t>(idx) > start ? static_cast<std::size_t>(idx) : start + 1;
    } else {
      out.append(bytes.substr(start, static_cast<std::size_t>(idx) - start));
      i = static_cast<std::size_t>(idx);
    }
  }
  return out;
}

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    while (i < n && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
    if (i == n) break;
    // A non-ASCII byte must open a complete, well-formed sequence; a single bad one makes the
    // whole text invalid.
    std::size_t len = utf8_sequence(bytes, i);
    if (!len) return false;
    i += len;
  }
  return true;
}

std::size_t whole_end(std::string_view bytes) {
  std::size_t n = bytes.size();
  // Looks at most three bytes back for a lead byte; the length its top bits announce tells whether
  // the character runs past the end. Example: a text ending in E2 82 finds the lead at back = 2,
  // with length 3 > 2, so the answer is n - 2.
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    auto c = static_cast<unsigned char>(bytes[n - back]);
    if ((c & 0xC0) == 0x80) continue;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return len > back ? n - back : n;
  }
  // With no lead byte among the last three bytes, or an empty text, the whole length is answered.
  return n;
}

std::size_t split_start(std::string_view bytes) {
  // Counts the continuation bytes at the start, at most three: the tail of a character begun
  // before the cut.
  std::size_t k = 0;
  while (k < 3 && k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80) ++k;
  return k;
}

}  // namespace tarnel::unicode
