#include "lib/base64.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace tarnel::base64 {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Terminal output and file contents go through here by the megabyte: the
// encoder writes two characters a lookup and the decoder checks four
// characters with one test.

// The two characters of every 12-bit value.
struct Pairs {
  char c[4096][2];
  constexpr Pairs() : c() {
    for (int v = 0; v < 4096; ++v) {
      c[v][0] = kAlphabet[v >> 6];
      c[v][1] = kAlphabet[v & 63];
    }
  }
};
constexpr Pairs kPairs;

// The value of each character at each of the four places of a group, shifted
// into place within 24 bits; kBad (outside those bits) for every other byte.
constexpr std::uint32_t kBad = 0x01000000;
struct Values {
  std::uint32_t at[4][256];
  constexpr Values() : at() {
    for (auto& place : at) {
      for (auto& x : place) x = kBad;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      auto c = static_cast<unsigned char>(kAlphabet[i]);
      at[0][c] = i << 18;
      at[1][c] = i << 12;
      at[2][c] = i << 6;
      at[3][c] = i;
    }
  }
};
constexpr Values kValues;

std::uint32_t value_at(int place, char c) { return kValues.at[place][static_cast<unsigned char>(c)]; }

// 24 bytes into 32 characters a step, on processors with AVX2. Each 32-bit
// element takes the three bytes of one group, spreads their four 6-bit
// values over its four bytes and turns each into its character with one
// table look-up of the value's range and an add. Reads 28 bytes a step (two
// 16-byte loads, 12 bytes apart). Answers the number of bytes encoded.
__attribute__((target("avx2"))) std::size_t encode_avx2(const unsigned char* p, std::size_t n, char* o) {
  // Per 128-bit half: the groups' bytes b0 b1 b2 as b1 b0 b2 b1.
  const __m256i order = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                         1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  // What to add to a value of each range: 0 for 26-51 ("a"), 1-10 for 52-61
  // ("0"), 11 for 62 ("+"), 12 for 63 ("/"), 13 for 0-25 ("A").
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= n; i += 24, o += 32) {
    __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 12)), 1);
    v = _mm256_shuffle_epi8(v, order);
    // First and third values down to bits 0-5 of their 16-bit halves, second
    // and fourth up to bits 8-13.
    __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00)),
                                    _mm256_set1_epi32(0x04000040));
    __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0)),
                                    _mm256_set1_epi32(0x01000010));
    __m256i values = _mm256_or_si256(ac, bd);
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), chars);
  }
  return i;
}

const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

void encode_into(std::string& out, std::string_view in) {
  std::size_t at = out.size();
  out.resize(at + (in.size() + 2) / 3 * 4);
  char* o = out.data() + at;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  if (kHasAvx2) {
    i = encode_avx2(p, in.size(), o);
    o += i / 3 * 4;
  }
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(p[i]) << 16) | (std::uint32_t(p[i + 1]) << 8) | p[i + 2];
    std::memcpy(o, kPairs.c[v >> 12], 2);
    std::memcpy(o + 2, kPairs.c[v & 0xFFF], 2);
    o += 4;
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
  if (in.empty()) return std::string();
  std::string out(in.size() / 4 * 3, '\0');
  char* o = out.data();
  const char* c = in.data();
  // Every group but the last: four characters of the alphabet.
  const char* last = c + in.size() - 4;
  for (; c < last; c += 4) {
    std::uint32_t v = value_at(0, c[0]) | value_at(1, c[1]) | value_at(2, c[2]) | value_at(3, c[3]);
    if (v & kBad) return std::nullopt;
    o[0] = static_cast<char>(v >> 16);
    o[1] = static_cast<char>(v >> 8);
    o[2] = static_cast<char>(v);
    o += 3;
  }
  // The last group may end in padding, whose unused bits must be zero.
  std::uint32_t v = value_at(0, c[0]) | value_at(1, c[1]);
  std::size_t bytes = 3;
  if (c[2] == '=' && c[3] == '=') {
    bytes = 1;
    if (v & 0x00FFFF) return std::nullopt;
  } else if (c[3] == '=') {
    bytes = 2;
    v |= value_at(2, c[2]);
    if (v & 0x0000FF) return std::nullopt;
  } else {
    v |= value_at(2, c[2]) | value_at(3, c[3]);
  }
  if (v & kBad) return std::nullopt;
  o[0] = static_cast<char>(v >> 16);
  if (bytes > 1) o[1] = static_cast<char>(v >> 8);
  if (bytes > 2) o[2] = static_cast<char>(v);
  out.resize(static_cast<std::size_t>(o - out.data()) + bytes);
  return out;
}

}  // namespace tarnel::base64
