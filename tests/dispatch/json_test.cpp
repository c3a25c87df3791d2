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
