/*
 * Turns a file's bytes into text for the editor and turns that text back into bytes. decode_text
 * refuses content over the size limit and content with a NUL byte near its start. It keeps valid
 * UTF-8 as it is; any other content is read as Latin-1 and expanded into UTF-8. encode_content
 * undoes that expansion for "latin-1". cut_to_lines trims a window of a file to whole lines, and
 * decode_part then runs the window through decode_text.
 */
#include "fs/text.hpp"

#include <cstring>

#include "lib/command.hpp"
#include "lib/unicode.hpp"

namespace tarnel::fs {
namespace {

// The character of code `b` (U+0000 to U+00FF) in UTF-8.
void append_latin1(std::string& out, unsigned char b) {
  if (b < 0x80) {
    out += static_cast<char>(b);
  } else {
    // b >> 6 is at most 3 here, so the first byte is 0xC2 or 0xC3; for example, 0xE9 gives 0xC3
    // 0xA9.
    out += static_cast<char>(0xC0 | (b >> 6));
    out += static_cast<char>(0x80 | (b & 0x3F));
  }
}

}  // namespace

std::string too_big_marker(std::optional<std::uint64_t> size) {
  std::string s = "TROP_GROS:";
  if (size) s += std::to_string(*size);
  return s;
}

FileContent decode_text(std::string bytes, std::uint64_t mtime) {
  if (bytes.size() > kEditorLimit) throw CommandError(too_big_marker());
  std::size_t span = std::min(bytes.size(), kBinarySpan);
  // Only the first kBinarySpan bytes are searched, so a NUL byte that lies further on does not
  // refuse the file.
  if (std::memchr(bytes.data(), 0, span)) throw CommandError(kBinaryText);
  FileContent fc;
  fc.mtime = mtime;
  if (unicode::valid_utf8(bytes)) {
    fc.content = std::move(bytes);
    fc.encoding = "utf-8";
  } else {
    std::string text;
    // Each byte at or above 0x80 becomes two bytes, so the text can grow to twice the size; the
    // reservation is only a first estimate.
    text.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) append_latin1(text, b);
    fc.content = std::move(text);
    fc.encoding = "latin-1";
  }
  return fc;
}

std::string encode_content(const std::string& content, const std::string& encoding) {
  if (encoding != "latin-1") return content;
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size();) {
    std::size_t start = i;
    // The loop has no increment, so next_code_point moves i past the character; start to i is then
    // that character's bytes, which the error quotes.
    char32_t cp = unicode::next_code_point(content, i);
    if (cp > 0xFF) {
      throw CommandError("« " + content.substr(start, i - start) + " » n'existe pas en Latin-1.");
    }
    out += static_cast<char>(cp);
  }
  return out;
}

void cut_to_lines(std::string& window, bool fin) {
  if (fin) {
    auto lf = window.find('\n');
    // A tail window usually starts in the middle of a line, so "ab\ncd" becomes "cd".
    if (lf != std::string::npos) window.erase(0, lf + 1);
  } else {
    auto lf = window.rfind('\n');
    if (lf != std::string::npos) window.erase(lf + 1);
  }
}

FilePart decode_part(std::string window, std::optional<std::uint64_t> size, bool fin) {
  // The window passes the same refusals as a whole file, including the editor's size limit; the
  // mtime of 0 is dropped.
  auto fc = decode_text(std::move(window), 0);
  FilePart p;
  p.content = std::move(fc.content);
  p.encoding = std::move(fc.encoding);
  p.size = size;
  p.fin = fin;
  return p;
}

}  // namespace tarnel::fs
