// Path confinement, argument readers, the `lire` window and the catalogue's
// bytes: pure functions, no server.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <sstream>

#include "lib/command.hpp"
#include "mcp/arguments.hpp"
#include "mcp/mcp_state.hpp"
#include "mcp/tools.hpp"
#include "mcp/wire.hpp"

using namespace tarnel;
using namespace tarnel::mcp;

namespace {

// The confined path, or the refusal text.
std::string confined(const std::string& root, const std::string& path) {
  // confine_path reports a refusal by throwing CommandError; turning that into "ERR " plus its
  // message lets one table compare accepted paths and refusals as plain strings.
  try {
    return confine_path(root, path);
  } catch (const CommandError& e) {
    return std::string("ERR ") + e.what();
  }
}

TEST(Confine, Table) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  // Relative paths join the root, then ".", empty parts and ".." resolve textually, so "a/../.."
  // from /var/www/site lands on /var/www and is refused. Containment needs a whole path part,
  // which is why "/var/www/sit" and "/var/www/site2/x" fail. The comparison keeps case, and ".."
  // past "/" stays at "/".
  const Case cases[] = {
      {"/var/www/site", ".", "/var/www/site"},
      {"/var/www/site/", "", "/var/www/site"},
      {"/var/www/site", "src/index.php", "/var/www/site/src/index.php"},
      {"/var/www/site/", "src/index.php", "/var/www/site/src/index.php"},
      {"/var/www/site", "/var/www/site/a/../b", "/var/www/site/b"},
      {"/var/www/site", "a//b/", "/var/www/site/a/b"},
      {"/var/www/site", "./a/./b/.", "/var/www/site/a/b"},
      {"/var/www/site", "...", "/var/www/site/..."},
      {"/var/www/site", ".x/y", "/var/www/site/.x/y"},
      {"/var/www/site", "a b\\c~:d", "/var/www/site/a b\\c~:d"},
      {"/var/www/site", "//var//www/site", "/var/www/site"},
      {"/var/www/site", "a/../..", "ERR Refusé : /var/www est hors du dossier du client (/var/www/site)."},
      {"/var/www/site", "../x", "ERR Refusé : /var/www/x est hors du dossier du client (/var/www/site)."},
      {"/var/www/site", "/etc/passwd", "ERR Refusé : /etc/passwd est hors du dossier du client (/var/www/site)."},
      {"/var/www/site", "/var/www/site2/x",
       "ERR Refusé : /var/www/site2/x est hors du dossier du client (/var/www/site)."},
      {"/var/www/site", "/var/www/sit", "ERR Refusé : /var/www/sit est hors du dossier du client (/var/www/site)."},
      {"/var/www/site", "/../../..", "ERR Refusé : / est hors du dossier du client (/var/www/site)."},
      {"/Var/www/site", "/var/www/site", "ERR Refusé : /var/www/site est hors du dossier du client (/Var/www/site)."},
      // A root of "/" or an empty root accepts every path.
      {"/", "/../../..", "/"},
      {"/", "../etc/passwd", "/etc/passwd"},
      {"", "etc", "/etc"},
      {"///", "a/../../b", "/b"},
      // A root not in normal form accepts nothing, and is named as stored.
      {"site", ".", "ERR Refusé : /site est hors du dossier du client (site)."},
      {"/var//www", "/var/www/x", "ERR Refusé : /var/www/x est hors du dossier du client (/var//www)."},
      {"/var/./www/", ".", "ERR Refusé : /var/www est hors du dossier du client (/var/./www)."},
      {"/var/www/..", "/var", "ERR Refusé : /var est hors du dossier du client (/var/www/..)."},
  };
  // On failure the root and path are printed, so the failing row can be found.
  for (const auto& c : cases) EXPECT_EQ(confined(c.root, c.path), c.want) << c.root << " | " << c.path;
}

TEST(Confine, RelativeToRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* want;
  };
  // A path equal to the root gives "." and so does one outside it, as "/elsewhere" shows; under a
  // root of "/" or "" the answer loses its leading slash.
  const Case cases[] = {
      {"/var/www/site", "/var/www/site", "."},
      {"/var/www/site/", "/var/www/site/src/index.php", "src/index.php"},
      {"/", "/", "."},
      {"/", "/etc/passwd", "etc/passwd"},
      {"", "/a", "a"},
      {"/var/www/site", "/elsewhere", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_to_root(c.root, c.path), c.want) << c.root << " | " << c.path;
}

TEST(Arguments, PathsTextsFlagsAndCounts) {
  const std::string root = "/srv/app";
  // One object holds a value of each JSON kind, so every reader below is tried against strings,
  // null, an object, a boolean, the string "true" and numbers of several forms.
  auto args = Json::parse(R"({"chemin":"src","n":5,"z":null,"o":{},"e":"","t":true,"s":"true","one":1,
    "u":18446744073709551615,"neg":-3,"frac":2.5,"exp":1e2,"text":"10","zero":0})");
  // Path arguments: anything but a string means the root.
  EXPECT_EQ(mcp_string_arg(root, args, "chemin"), "/srv/app/src");
  // A number, null, an object, a boolean or a missing key all give the root itself, not a refusal.
  for (const char* key : {"n", "z", "o", "absent", "t"}) EXPECT_EQ(mcp_string_arg(root, args, key), "/srv/app") << key;
  EXPECT_EQ(mcp_string_arg(root, args, "e"), "/srv/app");
  // Arguments that are not an object, whether an array or a bare string, also give the root.
  EXPECT_EQ(mcp_string_arg(root, Json::array({"x"}), "chemin"), "/srv/app");
  EXPECT_EQ(mcp_string_arg(root, Json("src"), "chemin"), "/srv/app");
  // Required texts: only strings, the empty one included.
  EXPECT_EQ(required_string_arg(args, "e"), "");
  EXPECT_EQ(required_string_arg(args, "s"), "true");
  // Each non-string or missing key must throw, and the message names that key; ADD_FAILURE catches
  // a reader that returns instead.
  for (const char* key : {"n", "z", "t", "o", "absent"}) {
    try {
      required_string_arg(args, key);
      ADD_FAILURE() << key;
    } catch (const CommandError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Paramètre « ") + key + " » manquant");
    }
  }
  EXPECT_THROW(required_string_arg(Json::array({"e"}), "e"), CommandError);
  // Flags: the literal true only.
  EXPECT_TRUE(flag_arg(args, "t"));
  // Neither the string "true" nor the number 1 counts as set.
  for (const char* key : {"s", "one", "z", "absent"}) EXPECT_FALSE(flag_arg(args, key)) << key;
  // Counts: whole numbers from 0 to 2^64-1, else the default.
  EXPECT_EQ(count_arg(args, "n", 7), 5u);
  EXPECT_EQ(count_arg(args, "zero", 7), 0u);
  EXPECT_EQ(count_arg(args, "u", 7), std::numeric_limits<std::uint64_t>::max());
  // Each of these gives the default 7: a negative number, a fraction, 1e2 even though its value is
  // whole (it is written in exponent form), a numeric string, null, a missing key and a boolean.
  for (const char* key : {"neg", "frac", "exp", "text", "z", "absent", "t"}) EXPECT_EQ(count_arg(args, key, 7), 7u) << key;
  // 2^64 is one past the largest uint64, so it falls back to the default rather than wrapping.
  EXPECT_EQ(count_arg(Json::parse("{\"n\":18446744073709551616}"), "n", 7), 7u);
}

TEST(Lire, NumberingAndWindow) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  const std::string trailer3 = "… (3 lignes au total ; lire la suite avec « debut »)";
  struct Case {
    std::string text;
    std::uint64_t first, count;
    std::string want;
  };
  // Lines are numbered from 1, right-aligned in six columns, then a tab. A first of 0 acts as 1.
  // The trailer appears only when lines remain after the window: (2,1) shows it but (3,1) does
  // not. A count of 0 gives the trailer alone, while a first beyond the end gives "(fichier
  // vide)". Only "\n" ends a line, and a "\r" just before it is dropped, so "a\r\r\n" keeps "a\r".
  // A final newline adds no empty line, and max/max must not overflow.
  const Case cases[] = {
      {"a\r\nb\nc", 1, 2000, "     1\ta\n     2\tb\n     3\tc"},
      {"a\r\nb\nc", 2, 1, "     2\tb\n" + trailer3},
      {"a\r\nb\nc", 0, 2000, "     1\ta\n     2\tb\n     3\tc"},
      {"a\r\nb\nc", 1, 0, trailer3},
      {"a\r\nb\nc", 4, 0, "(fichier vide)"},
      {"a\r\nb\nc", 4, 10, "(fichier vide)"},
      {"a\r\nb\nc", 3, 1, "     3\tc"},
      {"a\r\nb\nc", max, max, "(fichier vide)"},
      {"a\r\nb\nc", 2, max, "     2\tb\n     3\tc"},
      {"a\r\nb\nc", 1, max, "     1\ta\n     2\tb\n     3\tc"},
      {"a\r\nb\nc", max, 0, "(fichier vide)"},
      {"a\r\nb\nc\n", 1, 2000, "     1\ta\n     2\tb\n     3\tc"},
      {"", 1, 2000, "(fichier vide)"},
      {"", 1, 0, "(fichier vide)"},
      {"\n", 1, 2000, "     1\t"},
      {"\n\n", 2, 5, "     2\t"},
      {"x\ry\rz\r", 1, 2000, "     1\tx\ry\rz\r"},
      {"a\r\r\nb\r", 1, 2000, "     1\ta\r\n     2\tb\r"},
      {"\t tab \t\n", 1, 1, "     1\t\t tab \t"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lire_answer(c.text, c.first, c.count), c.want) << c.first << "/" << c.count << " on " << c.text;
  }
}

TEST(Lire, LargeFilesAndWideNumbers) {
  std::string text;
  for (int i = 1; i <= 2500; ++i) text += "l" + std::to_string(i) + "\n";
  auto first = lire_answer(text, 1, 2000);
  // The window's 2000 lines plus the trailer make 2001 lines, counted as newlines plus one.
  auto lines = std::count(first.begin(), first.end(), '\n') + 1;
  EXPECT_EQ(lines, 2001);
  EXPECT_EQ(first.substr(0, 9), "     1\tl1");
  EXPECT_NE(first.find("  2000\tl2000\n… (2500 lignes au total ; lire la suite avec « debut »)"), std::string::npos);
  // The second window starts at 2001 and ends at 2500, the last line, so no trailer follows.
  auto rest = lire_answer(text, 2001, 2000);
  EXPECT_EQ(rest.substr(0, 12), "  2001\tl2001");
  EXPECT_EQ(rest.substr(rest.size() - 12), "  2500\tl2500");
  EXPECT_EQ(rest.find("…"), std::string::npos);

  // 1234567 newlines make 1234567 empty lines. Numbers wider than six columns are printed whole
  // without padding, and the window (999999, 2) crosses from six to seven digits.
  std::string many(1234567, '\n');
  EXPECT_EQ(lire_answer(many, 1234567, 1), "1234567\t");
  EXPECT_EQ(lire_answer(many, 999999, 2), "999999\t\n1000000\t\n… (1234567 lignes au total ; lire la suite avec « debut »)");
}

TEST(Lister, EntryLines) {
  // Folders get a trailing slash and files are named as they are; the full path is not shown.
  EXPECT_EQ(entry_line({"src", "/x/src", true}), "src/");
  EXPECT_EQ(entry_line({".env", "/x/.env", false}), ".env");
}

TEST(Sessions, BackendIdsAndTokens) {
  // The id is the kind's prefix, a colon and the connection number.
  EXPECT_EQ(backend_id({Emplacement::Kind::Sftp, 12}), "sftp:12");
  EXPECT_EQ(backend_id({Emplacement::Kind::Ftp, 1}), "ftp:1");
  McpSessions s;
  s.insert("tok-a", {"/a", "A", {Emplacement::Kind::Sftp, 1}});
  s.insert("tok-b", {"/b", "B", {Emplacement::Kind::Ftp, 2}});
  // An entry is never replaced.
  s.insert("tok-a", {"/other", "X", {Emplacement::Kind::Sftp, 9}});
  ASSERT_TRUE(s.find("tok-a"));
  EXPECT_EQ(s.find("tok-a")->root, "/a");
  EXPECT_EQ(s.find("tok-b")->label, "B");
  // Lookup matches the whole token exactly, so a prefix, a trailing space, other case or an empty
  // token finds nothing.
  for (const char* t : {"tok-", "tok-a ", "TOK-A", "", "tok-c"}) EXPECT_FALSE(s.find(t)) << t;
}

TEST(Wire, SortedCompactAndBounded) {
  auto v = Json::parse(R"({"z":1,"Z":{"é":true,"e":[{"b":1,"a":2}]},"a":"\u00e9\n","":null})");
  // Keys are sorted by their bytes, so "" comes before "Z", then "a", then "z", and "e" before
  // "é". Nothing is spaced, non-ASCII text stays raw, and only the newline is escaped.
  EXPECT_EQ(wire_text(v), "{\"\":null,\"Z\":{\"e\":[{\"a\":2,\"b\":1}],\"é\":true},\"a\":\"é\\n\",\"z\":1}");
  // The invalid byte 0xff is replaced by U+FFFD in UTF-8 instead of failing.
  EXPECT_EQ(wire_text(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
  std::string deep512 = std::string(512, '[') + std::string(512, ']');
  std::string deep513 = std::string(513, '[') + std::string(513, ']');
  // Nesting up to 512 levels is accepted and 513 is refused.
  EXPECT_TRUE(parse_body(deep512));
  EXPECT_FALSE(parse_body(deep513));
  // Brackets inside strings do not nest.
  EXPECT_TRUE(parse_body("[\"" + std::string(600, '[') + "\\\"\"]"));
  // An empty body, a second value after the first and a cut-off UTF-8 sequence are all refused.
  EXPECT_FALSE(parse_body(""));
  EXPECT_FALSE(parse_body("{} {}"));
  EXPECT_FALSE(parse_body("\"\xC3\""));
}

TEST(Catalogue, BytesMatchTheGoldenFile) {
  // The file is read in binary, so the catalogue is compared byte for byte, line ends included.
  std::ifstream in(TARNEL_SOURCE_DIR "/tests/mcp/catalogue.json", std::ios::binary);
  std::stringstream golden;
  golden << in.rdbuf();
  // An unreadable golden file fails here clearly instead of as a long mismatch.
  ASSERT_FALSE(golden.str().empty());
  EXPECT_EQ(wire_text(mcp_tool_catalogue()), golden.str());
  // Built afresh, the same every time.
  EXPECT_EQ(wire_text(mcp_tool_catalogue()), golden.str());
}

}  // namespace
