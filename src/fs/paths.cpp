/*
 * Pure string work on path texts, with no file-system access. last_component and parent_of both
 * work on the path after trim_tail, so "a/b/", "a/b/." and "a/b" give the same answers. is_inside
 * compares whole components, and the encoders turn bytes or mode bits into text. folder_name,
 * through its two wrappers, rewrites a label one code point at a time using ICU properties.
 */
#include "fs/paths.hpp"

#include <cstdint>
#include <cstdio>

#include <unicode/uchar.h>

#include "lib/unicode.hpp"

namespace tarnel::fs {

std::string join_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

// Drops trailing "/" and "/." pieces: "a/b/./" -> "a/b", "/" -> "".
std::string_view trim_tail(std::string_view p) {
  for (;;) {
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // Only the "." is cut here, which leaves a trailing "/" for the next pass: "a/b/./" goes to
    // "a/b/.", then "a/b/", then "a/b".
    if (p.size() >= 2 && p.substr(p.size() - 2) == "/.") {
      p.remove_suffix(1);
      continue;
    }
    return p;
  }
}

}  // namespace

std::optional<std::string> last_component(std::string_view path) {
  auto p = trim_tail(path);
  auto slash = p.rfind('/');
  auto last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  // "a/.." trims to itself and its last piece is "..", so the result is none rather than "a".
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return std::string(last);
}

std::string parent_of(std::string_view path) {
  auto p = trim_tail(path);
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // "/a" has its slash at 0, so dir is empty and "/" is returned. "a//b" gives "a/", which the
  // loop below cuts to "a".
  auto dir = p.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

bool is_inside(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  if (root.empty() || path.substr(0, root.size()) != root) return false;
  // A root trimmed to "/" (size 1) contains every path that starts with "/". Otherwise the byte
  // after the prefix must be "/", so "/a/bc" is not inside "/a/b".
  if (path.size() == root.size() || root == "/") return true;
  return path[root.size()] == '/';
}

std::string encode_path_segment(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Byte 0xC3 has high nibble 12 and low nibble 3, which gives "%C3".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string permission_string(std::uint32_t mode) {
  static const char* letters = "rwxrwxrwx";
  std::string out;
  // With i=0 the test bit is 0400 (owner read) and with i=8 it is 0001. Mode 0755 gives "rwxr-xr-x
  // (755)". Bits above 0777 appear in neither part.
  for (int i = 0; i < 9; ++i) out += (mode & (0400u >> i)) ? letters[i] : '-';
  char oct[16];
  std::snprintf(oct, sizeof oct, " (%o)", mode & 0777u);
  return out + oct;
}

namespace {

// Every character that is a letter or a digit in the Unicode sense
// (Alphabetic, or a number of category Nd, Nl or No), "-", and "." when
// `keep_dot`, kept; every other character "_".
std::string folder_name(std::string_view label, bool keep_dot) {
  std::string out;
  out.reserve(label.size());
  std::size_t i = 0;
  while (i < label.size()) {
    std::size_t start = i;
    // The call moves i past the whole sequence. Kept characters are copied from their original
    // bytes, and each dropped one becomes a single "_" whatever its length.
    char32_t c = unicode::next_code_point(label, i);
    auto cp = static_cast<UChar32>(c);
    int cat = u_charType(cp);
    bool keep = c == U'-' || (keep_dot && c == U'.') || u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) ||
                cat == U_DECIMAL_DIGIT_NUMBER || cat == U_LETTER_NUMBER || cat == U_OTHER_NUMBER;
    // An invalid sequence decodes as U+FFFD, which is not kept.
    if (keep)
      out.append(label.substr(start, i - start));
    else
      out += '_';
  }
  return out;
}

}  // namespace

std::string label_folder_name(std::string_view label) { return folder_name(label, true); }

std::string mirror_folder_name(std::string_view client_id) { return folder_name(client_id, false); }

}  // namespace tarnel::fs
