/*
 * Holds the text helpers the preview scheme uses to read request paths and write page addresses.
 * percent_decode turns a request path into UTF-8 text, and join_url_path encodes each segment of a
 * relative path. resolve_dot_parts normalises "." and ".." without touching the file system, and
 * mime_for_extension maps an extension to a Content-Type value.
 */
#include "apercu/urls.hpp"

#include <utility>

#include "fs/paths.hpp"
#include "lib/unicode.hpp"

namespace tarnel::apercu {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a byte that is not a hexadecimal digit.
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" at the end decodes to "A", while "%4" at the end
    // is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // Values run from 0 to 255, so "%2F" gives a "/" and "%00" a zero byte, both kept in the
        // result.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Decoding works on raw bytes first, so "%C3%A9" forms one two-byte UTF-8 character before
  // validation.
  return unicode::lossy_utf8(bytes);
}

std::string join_url_path(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    auto slash = path.find('/', start);
    // The last segment is taken with npos as its length; an empty path still yields one call with
    // an empty segment.
    out += fs::encode_path_segment(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::optional<std::vector<std::string_view>> resolve_dot_parts(std::string_view path) {
  std::vector<std::string_view> kept;
  std::size_t start = 0;
  // Using <= lets a trailing "/" produce a final empty part, which is then skipped.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // For example, "a/./b/../c" gives ["a", "c"], "a/.." gives an empty list, and "../x" gives none.
  // The views point into path, which must outlive the result.
  return kept;
}

std::string mime_for_extension(std::string_view ext) {
  static const std::pair<const char*, const char*> table[] = {
      {"htm", "text/html; charset=utf-8"},   {"html", "text/html; charset=utf-8"},
      {"xht", "application/xhtml+xml"},      {"xhtml", "application/xhtml+xml"},
      {"xml", "application/xml"},            {"opf", "application/xml"},
      {"ncx", "application/xml"},            {"css", "text/css"},
      {"js", "text/javascript"},             {"mjs", "text/javascript"},
      {"json", "application/json"},          {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},                 {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                  {"tif", "image/tiff"},
      {"tiff", "image/tiff"},                {"webp", "image/webp"},
      {"svg", "image/svg+xml"},              {"ico", "image/x-icon"},
      {"pdf", "application/pdf"},            {"ttf", "font/ttf"},
      {"otf", "font/otf"},                   {"woff", "font/woff"},
      {"woff2", "font/woff2"},               {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},                  {"webm", "video/webm"},
  };
  std::string lower(ext);
  for (auto& c : lower) {
    // Only ASCII letters are lowered; other bytes are compared as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [e, type] : table) {
    // The scan looks for an exact match in order: "JPG" becomes "jpg" and gives "image/jpeg".
    if (lower == e) return type;
  }
  return "application/octet-stream";
}

}  // namespace tarnel::apercu
