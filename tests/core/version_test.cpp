// Version texts, their comparison, the manifest reader and the update
// decision.
#include <gtest/gtest.h>

#include "majour/majour.hpp"

using namespace tarnel::majour;

namespace {

using V = std::vector<std::uint32_t>;

// Surrounding Unicode white space is trimmed; each part is ASCII digits with at most one leading
// plus, and leading zeros do not count against the 32-bit range. So a value with 25 characters of
// zero-padded 4294967295 parses, while 4294967296 does not.
TEST(ParseVersion, Table) {
  struct Case {
    std::string text;
    std::optional<V> want;
  } cases[] = {
      {"1.1.3", V{1, 1, 3}},
      {"1.2", V{1, 2}},
      {"7", V{7}},
      {" 1.1.4 ", V{1, 1, 4}},
      {"\t1.1.4\r\n", V{1, 1, 4}},
      {"\u00a01.1.4\u3000", V{1, 1, 4}},
      {"\u20281.1.4\u0085\u202f\u205f", V{1, 1, 4}},
      {"01.1.4", V{1, 1, 4}},
      {"+1.1.4", V{1, 1, 4}},
      {"1.+0.+4", V{1, 0, 4}},
      {"1.1.00000000004", V{1, 1, 4}},
      {"4294967295.0", V{4294967295u, 0}},
      {"0000000000000004294967295", V{4294967295u}},
      {"4294967296", std::nullopt},
      {"1.99999999999", std::nullopt},
      {"1.1.4-beta", std::nullopt},
      {"v1.2", std::nullopt},
      {"1..4", std::nullopt},
      {"1.1.4.", std::nullopt},
      {".1", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"1. 1.4", std::nullopt},
      {"1 .1.4", std::nullopt},
      {"1.-1.4", std::nullopt},
      {"1.1.-0", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"1.+.4", std::nullopt},
      {"++1", std::nullopt},
      {"1.+-1", std::nullopt},
      {"1,1", std::nullopt},
      {"1\u200b.1", std::nullopt},  // zero-width space is not white space
      {"\u0661.1", std::nullopt},   // Arabic-Indic digit
      {"1.1\u00a0.4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    EXPECT_EQ(parse_version(c.text), c.want);
  }
}

TEST(CompareVersions, Table) {
  struct Case {
    V a, b;
    int want;
  } cases[] = {
      {{1, 1, 4}, {1, 1, 3}, 1}, {{1, 2}, {1, 1, 3}, 1},   {{1, 1, 3}, {1, 1, 3}, 0},
      {{1, 1, 3, 0}, {1, 1, 3}, 1}, {{1, 1}, {1, 1, 3}, -1}, {{0, 9, 9}, {1}, -1},
      {{4294967295u}, {4294967294u}, 1}, {{2}, {10}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    EXPECT_EQ(compare_versions(c.b, c.a), -c.want);
  }
}

// Builds a manifest with a fixed page and the given linux entry.
std::string manifest_with(const std::string& entry_json) {
  return R"({"page":"https://example.org/dl","linux":)" + entry_json + "}";
}

// Against current version 1.1.3, an update is offered only when the entry parses and is greater.
// The version reported is the entry's raw text, white space and zeros included. A null or
// unparsable entry gives no update and no error.
TEST(ComparerPubliees, DecisionForTheLinuxEntry) {
  struct Case {
    std::string linux_json;   // the entry as JSON
    std::optional<std::string> newer;  // the answer's version, nothing for null
  } cases[] = {
      {R"("1.1.4")", "1.1.4"},
      {R"("1.2")", "1.2"},
      {R"("1.1.3")", std::nullopt},
      {R"("1.1.3.0")", "1.1.3.0"},
      {R"("1.1")", std::nullopt},
      {R"("1.0.9")", std::nullopt},
      {R"(" 1.1.4\n")", " 1.1.4\n"},
      {"\"\u00a01.1.4\\r\"", "\u00a01.1.4\r"},
      {R"("01.1.4")", "01.1.4"},
      {R"("+1.1.4")", "+1.1.4"},
      {R"("1.1.4-beta")", std::nullopt},
      {R"("v1.2")", std::nullopt},
      {R"("1..4")", std::nullopt},
      {R"("1.1.4.")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("1. 1.4")", std::nullopt},
      {R"("1.-1.4")", std::nullopt},
      {R"("1.1.-0")", std::nullopt},
      {R"("1.1.4294967296")", std::nullopt},
      {R"("1.1.00000000004")", "1.1.00000000004"},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.linux_json);
    auto d = comparer_publiees(manifest_with(c.linux_json), "1.1.3", "linux");
    ASSERT_FALSE(d.error) << *d.error;
    if (!c.newer) {
      EXPECT_FALSE(d.update);
      continue;
    }
    ASSERT_TRUE(d.update);
    EXPECT_EQ(d.update->version, *c.newer);
    EXPECT_EQ(d.update->page, "https://example.org/dl");
  }
}

TEST(ComparerPubliees, PlatformsPagesAndOddManifests) {
  const std::string all = R"({"mac":"2.0","windows":"1.1.5","linux":"1.1.4","notes":{"x":[1,2]}})";
  // The platform name macos reads the mac key, while mac and Linux match nothing; the unknown
  // notes key is ignored even with nested values.
  EXPECT_EQ(comparer_publiees(all, "1.1.3", "macos").update->version, "2.0");
  EXPECT_EQ(comparer_publiees(all, "1.1.3", "windows").update->version, "1.1.5");
  EXPECT_EQ(comparer_publiees(all, "1.1.3", "linux").update->version, "1.1.4");
  EXPECT_FALSE(comparer_publiees(all, "1.1.3", "mac").update);
  EXPECT_FALSE(comparer_publiees(all, "1.1.3", "Linux").update);
  // No page: the default download page.
  EXPECT_EQ(comparer_publiees(all, "1.1.3", "linux").update->page, kDefaultPage);
  // A page that is not a web address is not offered.
  for (std::string page : {"javascript:alert(1)", "file:///etc/passwd", "ftp://x/", "httpx://a"}) {
    auto d = comparer_publiees(R"({"linux":"9","page":")" + page + "\"}", "1.1.3", "linux");
    ASSERT_TRUE(d.update) << page;
    EXPECT_EQ(d.update->page, kDefaultPage) << page;
  }
  EXPECT_EQ(comparer_publiees(R"({"linux":"9","page":"HTTPS://a.b/"})", "1.1.3", "linux").update->page,
            "HTTPS://a.b/");
  // Absent entry with a page: null.
  EXPECT_FALSE(comparer_publiees(R"({"page":"https://a.b/"})", "1.1.3", "linux").update);
  // A current version that is not a version: null.
  EXPECT_FALSE(comparer_publiees(R"({"linux":"9"})", "dev", "linux").update);
  // The four-value array form.
  auto arr = comparer_publiees(R"([null, "1.0", "1.1.9", "https://a.b/p"])", "1.1.3", "linux");
  ASSERT_TRUE(arr.update);
  EXPECT_EQ(arr.update->version, "1.1.9");
  EXPECT_EQ(arr.update->page, "https://a.b/p");
}

// Refused: trailing text, duplicate top-level platform or page keys, a known key holding anything
// but text or null, arrays without exactly four values, non-text array values, scalar documents,
// empty or cut text, and trailing commas. comparer_publiees reports the same message as
// read_publiees.
TEST(ReadPubliees, RefusedManifests) {
  const char* refused[] = {
      R"({"linux":"1.2"} {"linux":"1.3"})",
      R"({"linux":"1.2"} x)",
      R"({"linux":"1.2","linux":"1.3"})",
      R"({"linux":"1.2","windows":"1","windows":null})",
      R"({"page":null,"page":null})",
      R"({"linux":1.2})",
      R"({"mac":true})",
      R"({"page":["x"]})",
      R"([null,null,null])",
      R"([null,null,null,null,null])",
      R"([null,null,1,null])",
      R"("1.2")",
      R"(12)",
      R"(null)",
      "",
      "{",
      R"({"linux":"1.2",})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto r = read_publiees(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(r));
    EXPECT_FALSE(std::get<std::string>(r).empty());
    auto d = comparer_publiees(text, "1.1.3", "linux");
    ASSERT_TRUE(d.error);
    EXPECT_EQ(*d.error, std::get<std::string>(r));
  }
  // Duplicates of other keys, nested duplicates and trailing white space are fine.
  const char* accepted[] = {
      R"({"notes":"a","notes":"b","linux":"1"})",
      R"({"extra":{"linux":"1","linux":"2"},"linux":"1"})",
      "{\"linux\":\"1\"} \t\r\n",
      R"({"linux":null,"mac":null,"windows":null,"page":null})",
      R"({})",
      R"([null,null,null,null])",
  };
  for (const char* text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(std::holds_alternative<Publiees>(read_publiees(text)));
  }
  // The message for a duplicate key names that key.
  auto dup = read_publiees(R"({"windows":"1","windows":"2"})");
  EXPECT_NE(std::get<std::string>(dup).find("windows"), std::string::npos);
}

TEST(HttpReply, SplitAndRequestBytes) {
  // The reply splits at the first CRLF blank line: the head leaves out the separator, and the body
  // keeps everything after it, later blank lines included.
  auto parts = split_http_reply("HTTP/1.1 200 OK\r\nA: b\r\n\r\n{\"x\":1}\r\n\r\nmore");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->first, "HTTP/1.1 200 OK\r\nA: b");
  EXPECT_EQ(parts->second, "{\"x\":1}\r\n\r\nmore");
  // A reply that uses only LF line ends, or an empty reply, has no split.
  EXPECT_FALSE(split_http_reply("HTTP/1.0 200 OK\n\n{}"));
  EXPECT_FALSE(split_http_reply(""));
  EXPECT_EQ(request_text("/telechargements/tarnel/version.json", "vorkant.ch", "Tarnel/1.1.3"),
            "GET /telechargements/tarnel/version.json HTTP/1.0\r\nHost: vorkant.ch\r\n"
            "User-Agent: Tarnel/1.1.3\r\nAccept: application/json\r\n\r\n");
}

}  // namespace
