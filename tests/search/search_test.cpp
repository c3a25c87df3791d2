// The local search: the command `search_files` (location, generation, empty
// pattern), the case rule, literal and regular patterns, the per-file scan
// (size and binary limits, whole-content pre-test, lines and their anchors,
// texts), paths, sorting and the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "lib/main_thread.hpp"
#include "search/search.hpp"
#include "search_fixture.hpp"

using namespace tarnel;
using namespace tarnel::search;
namespace fs = std::filesystem;
using test::put_file;

namespace {

Json local_args(const std::string& root, const std::string& pattern, bool regex = false) {
  return {{"protocol", "local"}, {"conn", nullptr}, {"root", root}, {"pattern", pattern}, {"regex", regex}};
}

// The hits as "relative path:line:text", the root cut off.
std::vector<std::string> brief(const Json& hits, const std::string& root) {
  // Each path must start with root + "/"; that prefix is cut off. So `root` is passed without a
  // trailing slash, whatever form the search itself was given. Hits keep the order they arrived
  // in.
  std::vector<std::string> out;
  for (const auto& h : hits) {
    std::string path = h.at("path").get<std::string>();
    EXPECT_EQ(path.rfind(root + "/", 0), 0u) << path;
    out.push_back(path.substr(root.size() + 1) + ":" + std::to_string(h.at("line").get<std::uint32_t>()) + ":" +
                  h.at("text").get<std::string>());
  }
  return out;
}

using Lines = std::vector<std::string>;

// Every refused protocol leaves the generation counter unchanged. The refused cases are "ftp" and
// "sftp" with a null conn, an unknown "webdav", a wrongly capitalised "Local" and an empty name.
TEST(SearchFiles, LocationIsCheckedBeforeAnythingElse) {
  test::Harness h;
  fs::path d = test::fresh_dir("where");
  put_file(d / "a.txt", "hello\n");
  struct Case {
    const char* protocol;
    Json conn;
  };
  // With a null conn, even the real remote names "ftp" and "sftp" are refused as unknown
  // locations.
  const Case refused[] = {{"ftp", nullptr}, {"sftp", nullptr}, {"webdav", 1u}, {"Local", nullptr}, {"", nullptr}};
  for (const auto& c : refused) {
    auto before = search_generation().load();
    Json args = local_args(d, "hello");
    args["protocol"] = c.protocol;
    args["conn"] = c.conn;
    EXPECT_EQ(h.err("search_files", args), "Emplacement de recherche inconnu") << c.protocol;
    // A refused call does not stop a running search.
    EXPECT_EQ(search_generation().load(), before) << c.protocol;
  }
  Json args = local_args(d, "hello");
  // A stray conn number does not stop a local search; it still answers.
  args["conn"] = 7u;
  EXPECT_EQ(brief(h.ok("search_files", args), d), Lines{"a.txt:1:hello"});
}

// The counter goes up once for each call whose location is recognised. That includes an empty
// pattern, and remote calls that fail on a closed connection. Five calls give before + 5.
TEST(SearchFiles, EveryRecognisedCallStartsANewGeneration) {
  test::Harness h;
  fs::path d = test::fresh_dir("generation");
  put_file(d / "a.txt", "hello\n");
  auto before = search_generation().load();
  // An empty pattern answers an empty array without walking, but still counts as a generation.
  EXPECT_EQ(h.ok("search_files", local_args(d, "")), Json::array());
  EXPECT_EQ(search_generation().load(), before + 1);
  h.ok("search_files", local_args(d, "hello"));
  EXPECT_EQ(search_generation().load(), before + 2);
  // The other back ends count too, even when their connection is closed.
  Json remote = local_args(d, "");
  remote["protocol"] = "sftp";
  remote["conn"] = 3u;
  // With an empty pattern, even a closed SFTP connection answers an empty array rather than an
  // error.
  EXPECT_EQ(h.ok("search_files", remote), Json::array());
  EXPECT_EQ(search_generation().load(), before + 3);
  remote["pattern"] = "hello";
  EXPECT_FALSE(h.err("search_files", remote).empty());
  remote["protocol"] = "ftp";
  EXPECT_FALSE(h.err("search_files", remote).empty());
  EXPECT_EQ(search_generation().load(), before + 5);
}

// search_local stops as soon as the global generation differs from the one it was given. Passing
// now + 1 makes it stale from the start, so nothing is returned.
TEST(SearchLocal, AWalkWhoseGenerationHasPassedEndsAtOnce) {
  fs::path d = test::fresh_dir("stale");
  for (int i = 0; i < 50; ++i) put_file(d / ("f" + std::to_string(i) + ".txt"), "needle\n");
  auto now = search_generation().load();
  EXPECT_TRUE(search_local(d, "needle", false, 1000, now + 1).empty());
  EXPECT_EQ(search_local(d, "needle", false, 1000, now).size(), 50u);
  // Without a generation (the assistant's searches) nothing stops it.
  EXPECT_EQ(search_local(d, "needle", false, 1000).size(), 50u);
}

// A reply catcher for requests left running side by side.
struct Pending : ReplySink {
  // Each callback writes its fields before setting `done`, since pump_until polls `done` to know
  // the outcome is complete. The shared_ptr keeps the outcome alive after the sink itself is
  // destroyed.
  explicit Pending(std::shared_ptr<test::Outcome> o) : out(std::move(o)) {}
  void resolve(const std::string& json) override {
    out->ok = true;
    out->json = json;
    out->done = true;
  }
  // A byte reply is not expected from search_files; it only ends the wait.
  void resolve_bytes(std::vector<std::uint8_t>) override { out->done = true; }
  void reject(const std::string& text) override {
    out->error = text;
    out->done = true;
  }
  std::shared_ptr<test::Outcome> out;
};

// 300 folders of 20 files each give 6000 "alpha" hits, enough that the first walk is usually still
// running when the second call arrives.
TEST(SearchFiles, ASecondSearchStopsTheFirstAndGetsItsOwnAnswer) {
  test::Harness h;
  fs::path d = test::fresh_dir("two");
  for (int i = 0; i < 300; ++i)
    for (int j = 0; j < 20; ++j) put_file(d / ("d" + std::to_string(i)) / ("f" + std::to_string(j)), "alpha\n");
  put_file(d / "only.txt", "beta\n");
  auto first = std::make_shared<test::Outcome>();
  auto second = std::make_shared<test::Outcome>();
  auto before = search_generation().load();
  // Both dispatches return at once. Their replies come only while pump_until runs the main-thread
  // queue.
  dispatch_command(h.app, "search_files", local_args(d, "alpha"), {}, std::make_unique<Pending>(first));
  dispatch_command(h.app, "search_files", local_args(d, "beta"), {}, std::make_unique<Pending>(second));
  ASSERT_TRUE(test::pump_until([&] { return first->done && second->done; }, std::chrono::seconds(60)));
  EXPECT_EQ(search_generation().load(), before + 2);
  ASSERT_TRUE(second->ok) << second->error;
  EXPECT_EQ(brief(Json::parse(second->json), d), Lines{"only.txt:1:beta"});
  // Whether the first had started walking or not, its answer is a sorted
  // part of its full answer.
  ASSERT_TRUE(first->ok) << first->error;
  auto part = brief(Json::parse(first->json), d);
  // Even a stopped walk keeps the 1000-hit limit and sorts what it has.
  EXPECT_LE(part.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
  // ":1:alpha" is 8 characters, so each partial line must be a real first-line hit.
  for (const auto& line : part) EXPECT_EQ(line.substr(line.size() - 8), ":1:alpha");
}

// The counter is raised at dispatch time, before any walk starts. That is why it reads before + 10
// before pumping.
TEST(SearchFiles, OfTenSearchesInARowTheLastRunsToItsEnd) {
  // Each search stops the walks of those dispatched before it, whatever
  // order the pool starts them in: the last one is never stopped, and
  // answers in full every time.
  test::Harness h;
  fs::path d = test::fresh_dir("ten");
  for (int i = 0; i < 100; ++i)
    for (int j = 0; j < 20; ++j) put_file(d / ("d" + std::to_string(i)) / ("f" + std::to_string(j)), "alpha\n");
  // "omega" files sit in d0, d3, …, d87: 30 folders that only the last search looks for.
  for (int i = 0; i < 30; ++i) put_file(d / ("d" + std::to_string(i * 3)) / "last.txt", "omega\n");
  Lines full;
  for (int i = 0; i < 30; ++i) full.push_back("d" + std::to_string(i * 3) + "/last.txt:1:omega");
  std::sort(full.begin(), full.end());
  std::vector<std::shared_ptr<test::Outcome>> outcomes;
  auto before = search_generation().load();
  for (int i = 0; i < 10; ++i) {
    outcomes.push_back(std::make_shared<test::Outcome>());
    dispatch_command(h.app, "search_files", local_args(d, i == 9 ? "omega" : "alpha"), {},
                     std::make_unique<Pending>(outcomes.back()));
  }
  // Checked before pumping: dispatch alone advances the generation.
  EXPECT_EQ(search_generation().load(), before + 10);
  ASSERT_TRUE(test::pump_until([&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o->done; }); },
                               std::chrono::seconds(60)));
  ASSERT_TRUE(outcomes[9]->ok) << outcomes[9]->error;
  EXPECT_EQ(brief(Json::parse(outcomes[9]->json), d), full);
  for (int i = 0; i < 9; ++i) {
    ASSERT_TRUE(outcomes[i]->ok) << outcomes[i]->error;
    auto hits = Json::parse(outcomes[i]->json);
    // Ordered by path, then line: "d1/f1" comes before "d1/f10", though
    // "d1/f1:1:alpha" sorts after "d1/f10:1:alpha" as a whole line.
    std::vector<std::pair<std::string, std::uint32_t>> order;
    // Pairs compare by path first, then line number: the order the hits are promised in.
    for (const auto& hit : hits) order.emplace_back(hit.at("path").get<std::string>(), hit.at("line").get<std::uint32_t>());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << i;
    for (const auto& line : brief(hits, d)) EXPECT_EQ(line.substr(line.size() - 8), ":1:alpha") << i;
  }
}

struct CaseRow {
  const char* pattern;
  bool regex;
  Lines want;
};

// A fresh Harness for each table. Each row checks the exact hit list, order included.
void expect_rows(const fs::path& d, const std::vector<CaseRow>& rows) {
  test::Harness h;
  for (const auto& r : rows) {
    auto got = brief(h.ok("search_files", local_args(d, r.pattern, r.regex)), d);
    EXPECT_EQ(got, r.want) << r.pattern << (r.regex ? " (regex)" : "");
  }
}

// Case is ignored only while the pattern has no capital letter. Once it has one, the search is
// exact. The rows check this for ASCII and for two-byte UTF-8 letters.
TEST(SearchFiles, CaseIsIgnoredUnlessThePatternHasACapital) {
  fs::path d = test::fresh_dir("case");
  put_file(d / "a.txt", "fixme\nFixme\nFIXME\n\xC3\xA9t\xC3\xA9\n\xC3\x89T\xC3\x89\n\xC3\x89t\xC3\xA9\nxfixme\n1FIXME\n");
  expect_rows(d, {
                     {"fixme", false, {"a.txt:1:fixme", "a.txt:2:Fixme", "a.txt:3:FIXME", "a.txt:7:xfixme",
                                       "a.txt:8:1FIXME"}},
                     {"Fixme", false, {"a.txt:2:Fixme"}},
                     {"\xC3\xA9t\xC3\xA9", false,
                      {"a.txt:4:\xC3\xA9t\xC3\xA9", "a.txt:5:\xC3\x89T\xC3\x89", "a.txt:6:\xC3\x89t\xC3\xA9"}},
                     {"\xC3\x89t\xC3\xA9", false, {"a.txt:6:\xC3\x89t\xC3\xA9"}},
                     // Letters of escapes count: \S makes the search exact, \d does not.
                     {"\\Sfixme", true, {"a.txt:7:xfixme"}},
                     {"\\dfixme", true, {"a.txt:8:1FIXME"}},
                 });
}

// Without the regex switch, ".", "(", "[", "*", "$" and backslash match themselves. With it, "a.b"
// also matches "axb".
TEST(SearchFiles, LiteralPatternsMatchTheirCharacters) {
  fs::path d = test::fresh_dir("literal");
  put_file(d / "a.txt", "a.b\naxb\n(x)\nf(x) + [y]*\n$HOME\\n\n");
  expect_rows(d, {
                     {"a.b", false, {"a.txt:1:a.b"}},
                     {"a.b", true, {"a.txt:1:a.b", "a.txt:2:axb"}},
                     {"(", false, {"a.txt:3:(x)", "a.txt:4:f(x) + [y]*"}},
                     {") + [y]*", false, {"a.txt:4:f(x) + [y]*"}},
                     {"$HOME\\n", false, {"a.txt:5:$HOME\\n"}},
                 });
}

// The error text is the French prefix followed by a non-empty detail from the regex compiler.
TEST(SearchFiles, AnExpressionThatDoesNotCompileIsAnError) {
  test::Harness h;
  fs::path d = test::fresh_dir("bad-regex");
  put_file(d / "a.txt", "(\n");
  for (const char* p : {"(", "[a", "a{2,1}", "\\"}) {
    auto e = h.err("search_files", local_args(d, p, true));
    EXPECT_EQ(e.rfind("Expression régulière invalide : ", 0), 0u) << e;
    EXPECT_GT(e.size(), std::string("Expression régulière invalide : ").size()) << p;
  }
  // A missing root does not hide the error.
  EXPECT_FALSE(h.err("search_files", local_args((d / "missing").string(), "(", true)).empty());
}

TEST(SearchFiles, AnchorsApplyToEachLine) {
  fs::path d = test::fresh_dir("anchors");
  put_file(d / "one.txt", "a\nxb");
  put_file(d / "two.txt", "xa\nxb");
  put_file(d / "crlf.txt", "abc\r\nabc\r\n");
  put_file(d / "crlf-end.txt", "abc\r\nabc\r");
  put_file(d / "end.txt", "foo\nfoo");
  put_file(d / "endnl.txt", "bar\n");
  put_file(d / "nolf.txt", "bar");
  put_file(d / "mid-empty.txt", "a\n\nb");
  expect_rows(d, {
                     // A match on a middle line is found: the whole file is
                     // tested with the same per-line anchors first.
                     {"^x", true, {"one.txt:2:xb", "two.txt:1:xa", "two.txt:2:xb"}},
                     // The "\r" stays in the tested line and leaves the text.
                     {"abc", false, {"crlf-end.txt:1:abc", "crlf-end.txt:2:abc", "crlf.txt:1:abc", "crlf.txt:2:abc"}},
                     // "$" matches before the "\r" of a CRLF line.
                     {"abc$", true, {"crlf-end.txt:1:abc", "crlf-end.txt:2:abc", "crlf.txt:1:abc", "crlf.txt:2:abc"}},
                     {"^abc$", true, {"crlf-end.txt:1:abc", "crlf-end.txt:2:abc", "crlf.txt:1:abc", "crlf.txt:2:abc"}},
                     {"abc.$", true, {}},
                     {"foo$", true, {"end.txt:1:foo", "end.txt:2:foo"}},
                     {"bar$", true, {"endnl.txt:1:bar", "nolf.txt:1:bar"}},
                     // An empty middle line matches; the empty piece after a
                     // final "\n" does not.
                     {"^$", true, {"mid-empty.txt:2:"}},
                 });
  // Lines are tested without their "\n", so a pattern asking for a newline inside a line never
  // matches.
  put_file(d / "empty-last.txt", "q\n");
  expect_rows(d, {{"^q\\n$", true, {}}, {"^q$", true, {"empty-last.txt:1:q"}}});
}

TEST(SearchFiles, SizeAndBinaryLimits) {
  fs::path d = test::fresh_dir("limits");
  // A file of exactly kMaxFileSize bytes is searched; over.txt, one byte longer, is skipped.
  std::string big(kMaxFileSize, 'x');
  big.replace(0, 7, "needle\n");
  put_file(d / "exact.txt", big);
  put_file(d / "over.txt", big + "x");
  // A NUL at offset 8191 marks the file as binary and skips it; one at 8192 is outside the tested
  // prefix. So only the first 8192 bytes are checked.
  for (std::size_t at : {8191u, 8192u}) {
    std::string s(10000, 'y');
    s.replace(0, 7, "needle\n");
    s[at] = '\0';
    put_file(d / ("nul" + std::to_string(at) + ".txt"), s);
  }
  // Eight bytes with the NUL at offset 7: short files are tested too, so this one is skipped.
  put_file(d / "nul-late-short.txt", std::string("needle\n") + '\0');
  expect_rows(d, {{"needle", false, {"exact.txt:1:needle", "nul8192.txt:1:needle"}}});
}

TEST(SearchFiles, HitTextsAreCutAtThreeHundredCharacters) {
  fs::path d = test::fresh_dir("texts");
  std::string accented;
  // "\t  " plus 497 two-byte characters is 500 characters. The text keeps its first 300: the 3
  // leading blanks and 297 letters. The cut counts characters, not bytes, and leading whitespace
  // is not trimmed.
  for (int i = 0; i < 497; ++i) accented += "\xC3\xA9";
  put_file(d / "long.txt", "\t  " + accented + "\n");
  std::string cut;
  for (int i = 0; i < 297; ++i) cut += "\xC3\xA9";
  // Each invalid byte turns into its own replacement character (three bytes in UTF-8) in the hit
  // text.
  put_file(d / "bad.txt", "ok \xFF\xFE end\n");
  expect_rows(d, {
                     {"\xC3\xA9\xC3\xA9", false, {"long.txt:1:\t  " + cut}},
                     {"ok", false, {"bad.txt:1:ok \xEF\xBF\xBD\xEF\xBF\xBD end"}},
                 });
}

TEST(SearchFiles, OneLineOfTwentyMebibytes) {
  fs::path d = test::fresh_dir("one-line");
  // With "needle" the file is exactly kMaxFileSize bytes on one line. The text is the line's first
  // 300 characters, not a window around the match.
  std::string line(kMaxFileSize - 6, 'a');
  put_file(d / "a.txt", line + "needle");
  test::Harness h;
  auto hits = h.ok("search_files", local_args(d, "needle"));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["text"], std::string(300, 'a'));
}

TEST(SearchFiles, BacktrackingWithoutEndCountsAsNoMatch) {
  fs::path d = test::fresh_dir("catastrophic");
  // On the 40001-character line, "(a+)+$" gives up without an error or a hit, while the short file
  // still matches.
  put_file(d / "long.txt", std::string(40000, 'a') + "b\n");
  put_file(d / "short.txt", "aaaa");
  expect_rows(d, {{"(a+)+$", true, {"short.txt:1:aaaa"}}, {"(a|aa)+c", true, {}}});
}

TEST(SearchFiles, PathsJoinTheRootWithoutItsTrailingSlash) {
  fs::path d = test::fresh_dir("paths");
  put_file(d / "sub/deep/a.txt", "hit\n");
  put_file(d / "a-b/x.txt", "hit\n");
  put_file(d / "a/x.txt", "hit\n");
  put_file(d / "B.txt", "hit\n");
  // The invalid byte in this name appears in the hit path as the replacement character. Sorting
  // compares bytes: uppercase "B" comes before lowercase, and "a-b" before "a/" because "-" is
  // below "/".
  put_file(d / "odd\xFF.txt", "hit\n");
  put_file(d / "odd.txt", "hit\n");  // bytes compare unsigned: "." before U+FFFD
  // "\" is an ordinary character of a name here, not a separator.
  put_file(d / "back\\slash.txt", "hit\n");
  const Lines want{"B.txt:1:hit", "a-b/x.txt:1:hit", "a/x.txt:1:hit", "back\\slash.txt:1:hit",
                   "odd.txt:1:hit", "odd\xEF\xBF\xBD.txt:1:hit", "sub/deep/a.txt:1:hit"};
  test::Harness h;
  // Any number of trailing slashes on the root gives the same paths, with none doubled.
  for (std::string suffix : {"", "/", "//"}) {
    EXPECT_EQ(brief(h.ok("search_files", local_args(d.string() + suffix, "hit")), d), want) << suffix;
  }
}

TEST(SearchFiles, FileSetFollowsTheWalkRules) {
  fs::path d = test::fresh_dir("set");
  // The .gitignore inside the real git repository is applied, while the one in "plain", which is
  // not a repository, is not.
  test::git_init(d / "repo");
  put_file(d / "repo/.gitignore", "ignored.txt\n");
  put_file(d / "plain/.gitignore", "ignored.txt\n");
  for (const char* f : {"repo/ignored.txt", "repo/kept.txt", "plain/ignored.txt", "node_modules/m.txt",
                        "sub/node_modules", ".config/c.txt", ".hidden"}) {
    put_file(d / f, "hit\n");
  }
  // The directory link to "." and the file link are both left out, so the walk cannot loop and
  // "repo/kept.txt" is reported once.
  fs::create_directory_symlink(".", d / "loop");
  fs::create_symlink("repo/kept.txt", d / "link.txt");
  // The FIFO named main.c gives no hit. The expected list holds only regular files outside
  // "node_modules", whether that name is a folder or a file.
  ASSERT_EQ(::mkfifo((d / "main.c").c_str(), 0600), 0);
  expect_rows(d, {{"hit", false, {".config/c.txt:1:hit", ".hidden:1:hit", "plain/ignored.txt:1:hit",
                                  "repo/kept.txt:1:hit"}}});
}

TEST(SearchFiles, TheLimitKeepsTheFirstThousandLines) {
  fs::path d = test::fresh_dir("limit");
  std::string text;
  for (int i = 0; i < 1500; ++i) text += "match\n";
  put_file(d / "a.txt", text);
  test::Harness h;
  auto hits = h.ok("search_files", local_args(d, "match"));
  ASSERT_EQ(hits.size(), 1000u);
  // The first 1000 matching lines are kept in file order, so line numbers run from 1 to 1000.
  for (std::size_t i = 0; i < hits.size(); ++i) EXPECT_EQ(hits[i]["line"], i + 1);
  // The assistant's own limit.
  EXPECT_EQ(search_local(d, "match", false, 300).size(), 300u);
}

TEST(SearchFiles, RootsThatAreNotFoldersGiveNoHit) {
  fs::path d = test::fresh_dir("roots");
  put_file(d / "file.txt", "hit\n");
  test::Harness h;
  // A missing path, a plain file and an empty string all answer an empty array rather than an
  // error.
  for (const std::string& root : {(d / "missing").string(), (d / "file.txt").string(), std::string()}) {
    EXPECT_EQ(h.ok("search_files", local_args(root, "hit")), Json::array()) << root;
  }
}

TEST(SearchFiles, HitsAreJsonRecordsInFieldOrder) {
  fs::path d = test::fresh_dir("json");
  put_file(d / "a.txt", "x\nhit\n");
  test::Harness h;
  // h.call gives the raw reply text, so key order and formatting are checked exactly: path, then
  // line, then text.
  auto out = h.call("search_files", local_args(d, "hit"));
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(out.json, "[{\"path\":\"" + d.string() + "/a.txt\",\"line\":2,\"text\":\"hit\"}]");
}

TEST(SearchHelpers, CaseRuleAndLiteralEscaping) {
  struct Case {
    const char* pattern;
    bool upper;
  };
  // A letter counts as a capital whether it is ASCII, an escape letter such as \S, or a multi-byte
  // letter. Digits, symbols and "\d" do not.
  const Case cases[] = {{"abc", false}, {"aBc", true}, {"\\S", true}, {"\\d", false}, {"\xC3\xA9", false},
                        {"\xC3\x89", true}, {"\xC3\x97", false} /* × is not a letter */, {"\xCE\xA9", true},
                        {"\xC2\xB5", false}, {"123 _-", false}};
  for (const auto& c : cases) EXPECT_EQ(has_upper_case(c.pattern), c.upper) << c.pattern;
  // Punctuation and the space get a backslash; the non-ASCII letter passes unchanged.
  EXPECT_EQ(literal_expression("a.b*c\xC3\xA9 1"), "a\\.b\\*c\xC3\xA9\\ 1");
  // The length is given so the tab is the middle byte. Control bytes become a "\x{..}" escape.
  EXPECT_EQ(literal_expression(std::string("a\tb", 3)), "a\\x{09}b");
  // The filter returns true for entries to keep. It drops only the exact names ".git" and
  // "node_modules", with case counted, so ".gitx" and "Node_modules" stay.
  EXPECT_TRUE(search_entry_filter(".gitx"));
  EXPECT_TRUE(search_entry_filter("Node_modules"));
  EXPECT_FALSE(search_entry_filter(".git"));
  EXPECT_FALSE(search_entry_filter("node_modules"));
}

}  // namespace
