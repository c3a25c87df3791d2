// Base64 of event payloads (terminal output) and of key files.
#include <gtest/gtest.h>

#include <random>

#include "lib/base64.hpp"

namespace base64 = tarnel::base64;

TEST(Base64, KnownTextsBothWays) {
  // RFC 4648's vectors, every byte value, and each padding case.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\xfd\x00\x3e\x3f", 6), "//79AD4/"},
      {"é€", "w6nigqw="},
      {all,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4OTo7PD0+P0BBQkNERUZHSElKS0xNTk9Q"
       "UVJTVFVWV1hZWltcXV5fYGFiY2RlZmdoaWprbG1ub3BxcnN0dXZ3eHl6e3x9fn+AgYKDhIWGh4iJiouMjY6PkJGSk5SVlpeYmZqbnJ2en6Ch"
       "oqOkpaanqKmqq6ytrq+wsbKztLW2t7i5uru8vb6/wMHCw8TFxsfIycrLzM3Oz9DR0tPU1dbX2Nna29zd3t/g4eLj5OXm5+jp6uvs7e7v8PHy"
       "8/T19vf4+fr7/P3+/w=="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text);
    auto back = base64::decode_strict(c.text);
    ASSERT_TRUE(back.has_value()) << c.text;
    EXPECT_EQ(*back, c.bytes) << c.text;
  }
  std::string out = "x";
  base64::encode_into(out, "foob");
  EXPECT_EQ(out, "xZm9vYg==");
}

TEST(Base64, RandomBytesComeBackWhole) {
  std::mt19937 gen(45);
  // Every length up to 100 (whole 24-byte steps of the wide path and every
  // tail after them), then longer ones up to a terminal read and beyond.
  std::vector<std::size_t> sizes;
  for (std::size_t n = 0; n <= 100; ++n) sizes.push_back(n);
  for (std::size_t n = 1; n < 200; ++n) sizes.push_back(n * 97 + n % 3);
  sizes.push_back(16384);
  for (auto size : sizes) {
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(gen());
    auto text = base64::encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(base64::decode_strict(text), bytes) << size;
  }
}

TEST(Base64, StrictDecodingRefusesEverythingElse) {
  for (const char* text : {
           "Zg",         // length not a multiple of four
           "Zg=",        //
           "Zh==",       // unused bits set
           "Zm9=",       //
           "Zm8=Zm8=",   // padding before the end
           "Z===",       // too much padding
           "====",       //
           "Zm9v Zg==",  // white space
           "Zm9v\nZg==",
           "Zm-v",       // the URL alphabet
           "Zm_v",
           "Zm9vYm\xc3\xa9",  // a byte outside the alphabet
           "Z=9v",       // padding inside a group
           "Zm=v",
       }) {
    EXPECT_FALSE(base64::decode_strict(text).has_value()) << text;
  }
  EXPECT_FALSE(base64::decode_strict(std::string_view("Zm9vYmF\0", 8)).has_value());
}
