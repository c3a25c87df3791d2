/*
 * Derives key bytes from a pass phrase and a salt. pbkdf hashes both with SHA-512 and runs each
 * block through bcrypt_hash, which keys a Blowfish state with those hashes and then enciphers a
 * fixed 32-byte text. The Blowfish state starts from pi words that are computed once and shared by
 * every call. For each block, pbkdf XORs together the outputs of `rounds` hashes; after the first,
 * each salt is the SHA-512 of the previous output. The block's bytes are then interleaved into the
 * key with a stride, and the working buffers are wiped with OPENSSL_cleanse.
 */
#include "import/bcrypt_pbkdf.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <mutex>

namespace tarnel::bcrypt {

namespace {

// Each pass of the encipher loop does two rounds, so p holds kRounds + 2 words, the first and last
// being used outside the loop.
constexpr int kRounds = 16;
constexpr std::size_t kWords = 18 + 4 * 256;  // P-array and S-boxes

// Blowfish starts from the hexadecimal digits of the fractional part of pi:
// the P-array, then the four S-boxes. They are computed here once with
// Machin's formula, pi = 16 atan(1/5) - 4 atan(1/239), in fixed point.
const std::array<std::uint32_t, kWords>& pi_words() {
  static std::array<std::uint32_t, kWords> words;
  static std::once_flag once;
  std::call_once(once, [] {
    const int frac_bits = static_cast<int>(kWords * 32);
    const int m = frac_bits + 64;  // guard bits absorb the truncations
    BN_CTX* ctx = BN_CTX_new();
    // Adds the positive terms of the series into `plus` and the negative ones into `minus`, which
    // are subtracted only later; the loop ends once term, 2^m / x^(2k+1) truncated, reaches zero.
    auto atan_inv = [&](BN_ULONG x, BIGNUM* plus, BIGNUM* minus) {
      // atan(1/x) * 2^m = sum (-1)^k 2^m / ((2k+1) x^(2k+1))
      BIGNUM* term = BN_new();
      BIGNUM* part = BN_new();
      BN_one(term);
      BN_lshift(term, term, m);
      BN_div_word(term, x);
      for (BN_ULONG k = 0; !BN_is_zero(term); ++k) {
        BN_copy(part, term);
        BN_div_word(part, 2 * k + 1);
        BN_add(k % 2 ? minus : plus, k % 2 ? minus : plus, part);
        BN_div_word(term, x * x);
      }
      BN_free(term);
      BN_free(part);
    };
    BIGNUM* a5p = BN_new();
    BIGNUM* a5m = BN_new();
    BIGNUM* a239p = BN_new();
    BIGNUM* a239m = BN_new();
    atan_inv(5, a5p, a5m);
    atan_inv(239, a239p, a239m);
    BIGNUM* pi = BN_new();
    BIGNUM* t = BN_new();
    BN_sub(t, a5p, a5m);
    BN_lshift(pi, t, 4);  // 16 atan(1/5)
    BN_sub(t, a239p, a239m);
    BN_lshift(t, t, 2);  // 4 atan(1/239)
    BN_sub(pi, pi, t);
    // Drop the integer part (3) and the guard bits.
    BN_mask_bits(pi, m);
    // After the mask only the m fraction bits remain; shifting out the 64 guard bits leaves kWords
    // * 32 bits, which bn2binpad writes big-endian and zero-padded on the left, four bytes to a
    // word.
    BN_rshift(pi, pi, m - frac_bits);
    std::array<unsigned char, kWords * 4> bytes{};
    BN_bn2binpad(pi, bytes.data(), static_cast<int>(bytes.size()));
    for (std::size_t i = 0; i < kWords; ++i) {
      words[i] = (std::uint32_t(bytes[4 * i]) << 24) | (std::uint32_t(bytes[4 * i + 1]) << 16) |
                 (std::uint32_t(bytes[4 * i + 2]) << 8) | bytes[4 * i + 3];
    }
    for (BIGNUM* b : {a5p, a5m, a239p, a239m, pi, t}) BN_free(b);
    BN_CTX_free(ctx);
  });
  return words;
}

struct Blowfish {
  std::uint32_t p[kRounds + 2];
  std::uint32_t s[4][256];

  // Resets P and S to the pi words; expand only mixes into what is already there, so this must
  // come first.
  void init() {
    const auto& w = pi_words();
    std::memcpy(p, w.data(), sizeof p);
    std::memcpy(s, w.data() + kRounds + 2, sizeof s);
  }

  std::uint32_t f(std::uint32_t x) const {
    return ((s[0][x >> 24] + s[1][(x >> 16) & 0xFF]) ^ s[2][(x >> 8) & 0xFF]) + s[3][x & 0xFF];
  }

  // Sixteen Feistel rounds, two per loop pass, with the halves swapped on the way out.
  void encipher(std::uint32_t& xl, std::uint32_t& xr) const {
    std::uint32_t l = xl ^ p[0];
    std::uint32_t r = xr;
    for (int i = 1; i <= kRounds; i += 2) {
      r ^= f(l) ^ p[i];
      l ^= f(r) ^ p[i + 1];
    }
    xl = r ^ p[kRounds + 1];
    xr = l;
  }

  // Reads four bytes from j big-endian, wrapping j to 0 at len, so a short key or salt repeats; j
  // carries over between calls.
  static std::uint32_t stream_word(const unsigned char* data, std::size_t len, std::size_t& j) {
    std::uint32_t w = 0;
    for (int i = 0; i < 4; ++i) {
      if (j >= len) j = 0;
      w = (w << 8) | data[j++];
    }
    return w;
  }

  // Key schedule with a salt (`data`), or without one when `data` is null.
  void expand(const unsigned char* data, std::size_t data_len, const unsigned char* key,
              std::size_t key_len) {
    // The key is XORed into P, cycling over its bytes. Then the running l, r block, enciphered 9
    // times for P and 512 times for the S-boxes, overwrites those words in order. When there is a
    // salt, each step first XORs in its next 8 bytes.
    std::size_t j = 0;
    for (auto& word : p) word ^= stream_word(key, key_len, j);
    j = 0;
    std::uint32_t l = 0, r = 0;
    auto step = [&] {
      if (data) {
        l ^= stream_word(data, data_len, j);
        r ^= stream_word(data, data_len, j);
      }
      encipher(l, r);
    };
    for (int i = 0; i < kRounds + 2; i += 2) {
      step();
      p[i] = l;
      p[i + 1] = r;
    }
    for (auto& box : s) {
      for (int k = 0; k < 256; k += 2) {
        step();
        box[k] = l;
        box[k + 1] = r;
      }
    }
  }
};

constexpr std::size_t kHashSize = 32;

void bcrypt_hash(const unsigned char* sha2pass, const unsigned char* sha2salt,
                 unsigned char* out) {
  Blowfish bf;
  bf.init();
  bf.expand(sha2salt, SHA512_DIGEST_LENGTH, sha2pass, SHA512_DIGEST_LENGTH);
  // 64 unsalted schedules, alternating the salt hash and the pass hash as key.
  for (int i = 0; i < 64; ++i) {
    bf.expand(nullptr, 0, sha2salt, SHA512_DIGEST_LENGTH);
    bf.expand(nullptr, 0, sha2pass, SHA512_DIGEST_LENGTH);
  }
  static const unsigned char kText[kHashSize + 1] = "OxychromaticBlowfishSwatDynamite";
  std::uint32_t cdata[8];
  std::size_t j = 0;
  for (auto& w : cdata) w = Blowfish::stream_word(kText, kHashSize, j);
  for (int i = 0; i < 64; ++i) {
    for (int b = 0; b < 8; b += 2) bf.encipher(cdata[b], cdata[b + 1]);
  }
  // Each word is stored little-endian, unlike the big-endian reads of stream_word.
  for (int i = 0; i < 8; ++i) {
    out[4 * i + 3] = static_cast<unsigned char>(cdata[i] >> 24);
    out[4 * i + 2] = static_cast<unsigned char>(cdata[i] >> 16);
    out[4 * i + 1] = static_cast<unsigned char>(cdata[i] >> 8);
    out[4 * i + 0] = static_cast<unsigned char>(cdata[i]);
  }
  OPENSSL_cleanse(&bf, sizeof bf);
}

}  // namespace

std::string pbkdf(std::string_view pass, std::string_view salt, std::size_t key_len,
                  unsigned rounds) {
  // At most 32 bytes are used per block and at most 32 blocks, so key_len can reach 1024.
  if (rounds < 1 || pass.empty() || salt.empty() || key_len == 0 ||
      key_len > kHashSize * kHashSize) {
    return {};
  }
  std::string key(key_len, '\0');
  // For key_len 48: stride is 2 and amt is 24. Block 1 fills key[0], key[2] … key[46], block 2
  // fills key[1] … key[47], and left goes from 48 to 24 to 0.
  std::size_t stride = (key_len + kHashSize - 1) / kHashSize;
  std::size_t amt = (key_len + stride - 1) / stride;
  unsigned char sha2pass[SHA512_DIGEST_LENGTH];
  unsigned char sha2salt[SHA512_DIGEST_LENGTH];
  unsigned char out[kHashSize], tmp[kHashSize];
  SHA512(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), sha2pass);
  std::string countsalt(salt);
  countsalt.resize(salt.size() + 4);
  std::size_t left = key_len;
  // The block number is appended big-endian to the salt, so each block hashes a different salt.
  for (std::uint32_t count = 1; left > 0; ++count) {
    countsalt[salt.size() + 0] = static_cast<char>(count >> 24);
    countsalt[salt.size() + 1] = static_cast<char>(count >> 16);
    countsalt[salt.size() + 2] = static_cast<char>(count >> 8);
    countsalt[salt.size() + 3] = static_cast<char>(count);
    SHA512(reinterpret_cast<const unsigned char*>(countsalt.data()), countsalt.size(), sha2salt);
    bcrypt_hash(sha2pass, sha2salt, tmp);
    std::memcpy(out, tmp, sizeof out);
    // Each further round hashes the previous round's output as the new salt and XORs its result
    // into out.
    for (unsigned i = 1; i < rounds; ++i) {
      SHA512(tmp, sizeof tmp, sha2salt);
      bcrypt_hash(sha2pass, sha2salt, tmp);
      for (std::size_t j = 0; j < sizeof out; ++j) out[j] ^= tmp[j];
    }
    amt = std::min(amt, left);
    std::size_t i = 0;
    for (; i < amt; ++i) {
      std::size_t dest = i * stride + (count - 1);
      // Stops at the key's end when the last block has fewer bytes to place.
      if (dest >= key_len) break;
      key[dest] = static_cast<char>(out[i]);
    }
    left -= i;
  }
  OPENSSL_cleanse(sha2pass, sizeof sha2pass);
  OPENSSL_cleanse(out, sizeof out);
  OPENSSL_cleanse(tmp, sizeof tmp);
  return key;
}

}  // namespace tarnel::bcrypt
