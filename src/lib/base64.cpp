#include "lib/base64.hpp"

#include <cstdint>

namespace tarnel::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each character of the alphabet, -1 for every other byte.
struct Values {
  std::int8_t v[256];
  constexpr Values() : v() {
    for (auto& x : v) x = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
};
constexpr Values kValues;

int value_of(char c) { return kValues.v[static_cast<unsigned char>(c)]; }
}  // namespace

void encode_into(std::string& out, std::string_view in) {
  std::size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(p[i]) << 16;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = '=';
    *o++ = '=';
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8);
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = '=';
  }
}

std::string encode(std::string_view in) {
  std::string out;
  encode_into(out, in);
  return out;
}

std::optional<std::string> decode_strict(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  char* o = out.data();
  for (std::size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int a = value_of(in[i]);
    int b = value_of(in[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    char c3 = in[i + 2];
    char c4 = in[i + 3];
    if (last && c3 == '=' && c4 == '=') {
      if (b & 0x0F) return std::nullopt;
      *o++ = static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int c = value_of(c3);
    if (c < 0) return std::nullopt;
    if (last && c4 == '=') {
      if (c & 0x03) return std::nullopt;
      *o++ = static_cast<char>((a << 2) | (b >> 4));
      *o++ = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
      break;
    }
    int d = value_of(c4);
    if (d < 0) return std::nullopt;
    *o++ = static_cast<char>((a << 2) | (b >> 4));
    *o++ = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
    *o++ = static_cast<char>(((c & 0x03) << 6) | d);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace tarnel::base64
