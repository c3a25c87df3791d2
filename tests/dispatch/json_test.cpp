// The JSON writer of results and events.
#include <gtest/gtest.h>

#include "lib/json.hpp"
#include "lib/json_runs.hpp"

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

// Runs of an array's elements: put back together, they are the array, cut
// only between elements, never inside a string or a nested value.
TEST(JsonArrayRuns, CutsBetweenWholeElements) {
  Json list = Json::array();
  for (int i = 0; i < 200; ++i) {
    list.push_back(Json{{"name", "a,b]\"}" + std::to_string(i) + "\\"}, {"sub", Json::array({i, "[,{"})}});
  }
  std::string text = to_json_text(list);
  auto runs = tarnel::json_array_runs(text, 1000);
  ASSERT_GT(runs.size(), 3u);
  Json back = Json::array();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i + 1 < runs.size()) {
      EXPECT_GE(runs[i].size(), 1000u);
    }
    for (auto& e : Json::parse("[" + std::string(runs[i]) + "]")) back.push_back(e);
  }
  EXPECT_EQ(back, list);
  // Texts that make no runs: not an array, one run only, unbalanced.
  for (const char* t : {"", "[", "\"[1,2]\""}) EXPECT_TRUE(tarnel::json_array_runs(t, 1).empty()) << t;
  EXPECT_TRUE(tarnel::json_array_runs("{\"a\":[1,2,3]}", 1).empty());
  EXPECT_TRUE(tarnel::json_array_runs("[1,2,3]", 100).empty());
  EXPECT_TRUE(tarnel::json_array_runs("[[1,2],[3,4]", 1).empty());
  EXPECT_TRUE(tarnel::json_array_runs("[1,\"a,b]", 1).empty());
  EXPECT_EQ(tarnel::json_array_runs("[1,[2,3],4]", 1), (std::vector<std::string_view>{"1", "[2,3]", "4"}));
}

// Runs cut one at a time: the first as short as asked, the next ones of
// their own size, and all of them together the array; a text that is no
// array, or that makes one run, comes as itself.
TEST(JsonArrayRuns, CutOneAtATimeAsTaken) {
  Json list = Json::array();
  for (int i = 0; i < 300; ++i) {
    list.push_back(Json{{"name", "a,b]\"}" + std::to_string(i) + "\\"}, {"sub", Json::array({i, "[,{"})}});
  }
  std::string text = to_json_text(list);
  tarnel::JsonArrayCutter cutter(text);
  std::vector<std::string> runs{cutter.next(100)};
  while (!cutter.done()) runs.push_back(cutter.next(2000));
  EXPECT_EQ(cutter.next(2000), "");
  ASSERT_GT(runs.size(), 3u);
  EXPECT_LT(runs[0].size(), 300u);
  Json back = Json::array();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0 && i + 1 < runs.size()) {
      EXPECT_GE(runs[i].size(), 2000u);
      EXPECT_LT(runs[i].size(), 2400u);
    }
    for (auto& e : Json::parse(runs[i])) back.push_back(e);
  }
  EXPECT_EQ(back, list);
  EXPECT_EQ(cutter.text(), text);

  struct {
    const char* text;
    std::size_t piece;
    std::vector<std::string> runs;
  } cases[] = {
      {"[]", 1, {"[]"}},
      {"[1,2,3]", 100, {"[1,2,3]"}},
      {"[1,[2,3],{\"a\":[4,5]},6]", 1, {"[1]", "[[2,3]]", "[{\"a\":[4,5]}]", "[6]"}},
      {"{\"a\":[1,2,3]}", 1, {"{\"a\":[1,2,3]}"}},
      {"\"[1,2]\"", 1, {"\"[1,2]\""}},
      {"[", 1, {"["}},
      // Broken inside: the last run holds the rest, which no reader takes.
      {"[1,\"a,b]", 1, {"[1]", "[\"a,b]"}},
  };
  for (const auto& c : cases) {
    tarnel::JsonArrayCutter cut(c.text);
    std::vector<std::string> got;
    while (!cut.done()) got.push_back(cut.next(c.piece));
    EXPECT_EQ(got, c.runs) << c.text;
  }
}

TEST(JsonValueCount, CountsEveryValueAtEveryDepthUpToTheLimit) {
  struct {
    const char* text;
    std::size_t limit;
    bool more;
  } cases[] = {
      {"1", 0, true},
      {"1", 1, false},
      {"[]", 1, false},
      {"[1,2]", 2, true},
      {"[1,2]", 3, false},
      // The object, its member (a list) and the list's two elements.
      {"{\"a\":[1,2]}", 3, true},
      {"{\"a\":[1,2]}", 4, false},
      {"[[[[[[1]]]]]]", 6, true},
      {"[[[[[[1]]]]]]", 7, false},
      {"[{\"a\":1,\"b\":{}},[[],[3]]]", 7, true},
      {"[{\"a\":1,\"b\":{}},[[],[3]]]", 8, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarnel::holds_more_values(Json::parse(c.text), c.limit), c.more) << c.text << " " << c.limit;
  }
  // A long flat list is answered once past the limit.
  Json many = Json::array();
  for (int i = 0; i < 100000; ++i) many.push_back(Json{{"id", i}});
  EXPECT_TRUE(tarnel::holds_more_values(many, 1000));
  EXPECT_FALSE(tarnel::holds_more_values(many, 200001));
  EXPECT_TRUE(tarnel::holds_more_values(many, 200000));
}

TEST(JsonTrailingList, FindsTheListThatEndsAnObject) {
  struct {
    const char* text;
    const char* key;   // nullptr: none
    const char* list;
  } cases[] = {
      {"{\"imported\":3,\"clients\":[{\"a\":1},{\"b\":[2]}]}", "\"clients\"", "[{\"a\":1},{\"b\":[2]}]"},
      {"{\"l\":[]}", "\"l\"", "[]"},
      {"{ \"n\" : 1 , \"l\" : [1, 2] }", "\"l\"", "[1, 2]"},
      // Commas, colons and brackets inside strings and nested values.
      {"{\"a\":\"x,\\\"y\\\":[\",\"b\":{\"c\":[1,2],\"d\":3},\"l\":[\"]\",\"}\"]}", "\"l\"", "[\"]\",\"}\"]"},
      {"{\"l\":[1],\"n\":2}", nullptr, nullptr},
      {"{\"l\":{\"m\":[1]}}", nullptr, nullptr},
      {"[1,2]", nullptr, nullptr},
      {"{}", nullptr, nullptr},
      {"{\"l\":[1}", nullptr, nullptr},
      {"{\"l\":\"[1]}", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto got = tarnel::trailing_list(c.text);
    if (!c.key) {
      EXPECT_FALSE(got) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
    EXPECT_EQ(std::string_view(c.text).substr(got->begin, got->end - got->begin), c.list) << c.text;
  }
}
