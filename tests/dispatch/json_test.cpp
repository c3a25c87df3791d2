// The JSON writer of results and events.
#include <gtest/gtest.h>

#include "lib/json.hpp"

using tarnel::Json;
using tarnel::to_json_text;

TEST(JsonWriter, EscapesAndOrder) {
  struct {
    Json value;
    std::string text;
  } cases[] = {
      {Json("a\tb\"c\\"), R"("a\tb\"c\\")"},
      {Json(std::string("\b\f\n\r\x01\x1f", 6)), R"("\b\f\n\r\u0001\u001f")"},
      {Json("/é→😀"), "\"/é→😀\""},
      {Json(std::uint64_t(18446744073709551615ull)), "18446744073709551615"},
      {Json(-3), "-3"},
      {Json(nullptr), "null"},
      {Json::array({"t", "h"}), R"(["t","h"])"},
      {Json(std::string("bad\xff")), "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(c.value), c.text);
  Json rec;
  rec["path"] = "x";
  rec["line"] = 3;
  rec["text"] = "y";
  rec["conn"] = 1;
  EXPECT_EQ(to_json_text(rec), R"({"path":"x","line":3,"text":"y","conn":1})");
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacters) {
  struct {
    std::string in, out;
  } cases[] = {
      {"a\x80z", "\"a\xEF\xBF\xBDz\""},                          // stray continuation
      {"\xC0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // overlong NUL
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},              // cut short
      {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\x7F", "\"\x7F\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_json_text(Json(c.in)), c.out);
}

// On valid text the writer agrees with the JSON library's own compact output.
TEST(JsonWriter, AgreesWithTheLibraryOnValidText) {
  const char* pieces[] = {"a", "\"", "\\", "/", "\t", "\x01", "\x1f", "é", "€", "😀", " ", "\n", "\x7f"};
  unsigned seed = 7;
  for (int round = 0; round < 500; ++round) {
    std::string s;
    for (int k = 0; k < 12; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += pieces[(seed >> 16) % (sizeof pieces / sizeof *pieces)];
    }
    Json v = Json::object();
    v["k" + s] = Json::array({s, round, -round, true, nullptr});
    EXPECT_EQ(to_json_text(v), v.dump()) << s;
  }
}
