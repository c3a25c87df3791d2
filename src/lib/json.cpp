#include "lib/json.hpp"

#include "lib/unicode.hpp"

#include <cstdint>
#include <cstring>

namespace tarnel {
namespace {

// Bytes written as they are: printable ASCII but the quote and the backslash.
struct PlainTable {
  bool plain[256] = {};
  PlainTable() {
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
const PlainTable kPlain;
inline bool plain(unsigned char c) { return kPlain.plain[c]; }

void write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return;
    case Json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& el : v) {
        if (!first) out += ',';
        first = false;
        write(out, el);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, val] : v.items()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, key);
        out += ':';
        write(out, val);
      }
      out += '}';
      return;
    }
    default:  // floating point, binary, discarded
      out += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  // Room for the text, a few escapes and what follows it in its record, so a
  // large text is copied once.
  std::size_t need = out.size() + s.size() + 2;
  if (out.capacity() < need) out.reserve(need + need / 8 + 64);
  out += '"';
  std::size_t i = 0, n = s.size();
  while (i < n) {
    // One append per run of bytes that stand as they are: printable ASCII and
    // valid multi-byte characters.
    std::size_t start = i;
    for (;;) {
      while (i < n && plain(static_cast<unsigned char>(s[i]))) ++i;
      if (i == n || static_cast<unsigned char>(s[i]) < 0x80) break;
      std::size_t len = unicode::utf8_sequence(s, i);
      if (!len) break;
      i += len;
    }
    out.append(s.data() + start, i - start);
    if (i == n) break;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {  // not valid UTF-8
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    ++i;
  }
  out += '"';
}

std::string to_json_text(const Json& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace tarnel
