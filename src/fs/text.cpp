#include "fs/text.hpp"

#include <cstring>

#include "lib/command.hpp"

namespace tarnel::fs {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is ill-formed; then `bad` is the length of its maximal valid prefix (at
// least 1), the part one replacement character stands for.
std::size_t utf8_sequence(std::string_view s, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(0);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= s.size()) {
      bad = i;
      return 0;
    }
    unsigned char b = byte(i);
    bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      bad = i;
      return 0;
    }
  }
  return need + 1;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, bytes.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::size_t bad;
    std::size_t len = utf8_sequence(bytes.substr(i), bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(bytes.substr(i), bad);
    if (len) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += bad;
    }
  }
  return out;
}

std::string too_big_marker(std::optional<std::uint64_t> size) {
  std::string s = "TROP_GROS:";
  if (size) s += std::to_string(*size);
  return s;
}

FileContent decode_text(std::string bytes, std::uint64_t mtime) {
  if (bytes.size() > kEditorLimit) throw CommandError(too_big_marker());
  std::size_t span = std::min(bytes.size(), kBinarySpan);
  if (std::memchr(bytes.data(), 0, span)) throw CommandError(kBinaryText);
  FileContent fc;
  fc.mtime = mtime;
  if (is_valid_utf8(bytes)) {
    fc.content = std::move(bytes);
    fc.encoding = "utf-8";
  } else {
    std::string text;
    text.reserve(bytes.size() + bytes.size() / 4);
    for (unsigned char b : bytes) append_utf8(text, b);
    fc.content = std::move(text);
    fc.encoding = "latin-1";
  }
  return fc;
}

std::string encode_content(const std::string& content, const std::string& encoding) {
  if (encoding != "latin-1") return content;
  // `content` comes from JSON text, so it is valid UTF-8.
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size();) {
    std::size_t bad = 0;
    std::size_t len = utf8_sequence(std::string_view(content).substr(i), bad);
    if (len == 0) len = bad;
    unsigned char b0 = static_cast<unsigned char>(content[i]);
    if (len == 1) {
      out += static_cast<char>(b0);
    } else if (len == 2 && b0 <= 0xC3) {
      unsigned cp = ((b0 & 0x1F) << 6) | (static_cast<unsigned char>(content[i + 1]) & 0x3F);
      out += static_cast<char>(cp);
    } else {
      throw CommandError("« " + content.substr(i, len) + " » n'existe pas en Latin-1.");
    }
    i += len;
  }
  return out;
}

void cut_to_lines(std::string& window, bool fin) {
  if (fin) {
    auto lf = window.find('\n');
    if (lf != std::string::npos) window.erase(0, lf + 1);
  } else {
    auto lf = window.rfind('\n');
    if (lf != std::string::npos) window.erase(lf + 1);
  }
}

FilePart decode_part(std::string window, std::optional<std::uint64_t> size, bool fin) {
  auto fc = decode_text(std::move(window), 0);
  FilePart p;
  p.content = std::move(fc.content);
  p.encoding = std::move(fc.encoding);
  p.size = size;
  p.fin = fin;
  return p;
}

}  // namespace tarnel::fs
