// The server search line (exact text, quoting) and the parser of its output.
#include <gtest/gtest.h>

#include "sftp/remote_search.hpp"

using namespace tarnel;
using tarnel::search::SearchHit;

namespace {

// Each case pairs the inputs of remote_search_command with the whole shell line it must return, so
// any change to flags, quoting or order shows up as a mismatch.
TEST(RemoteSearchLine, ExactText) {
  struct Case {
    std::string root, pattern;
    bool regex;
    std::size_t limit;
    std::string line;
  };
  // Single quotes keep "$(touch x)" from running and keep the newline inside the pattern. "'\''"
  // closes the quote, adds an escaped quote and reopens it, so "it's" becomes 'it'\''s'. Plain
  // text gets -F on both programs; a regex gets --crlf on rg and -E on grep.
  const std::vector<Case> cases = {
      {"/var/www/", "it's", false, 1000,
       "cd '/var/www/' 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never "
       "-S --hidden -g '!.git' -g '!node_modules' -g '!.tarnel-??????????.part' -F -e 'it'\\''s' . ; else grep -rIn "
       "--exclude-dir=.git --exclude-dir=node_modules --exclude='.tarnel-??????????.part' -F -e 'it'\\''s' . ; fi "
       "2>/dev/null | head -n 1000"},
      {"/var/www/", "it's", true, 300,
       "cd '/var/www/' 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never "
       "-S --hidden -g '!.git' -g '!node_modules' -g '!.tarnel-??????????.part' --crlf -e 'it'\\''s' . ; else grep "
       "-rIn --exclude-dir=.git --exclude-dir=node_modules --exclude='.tarnel-??????????.part' -E -e 'it'\\''s' . ; fi "
       "2>/dev/null | head -n 300"},
      {"/a b", "$(touch x)\n-v", false, 1,
       "cd '/a b' 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never "
       "-S --hidden -g '!.git' -g '!node_modules' -g '!.tarnel-??????????.part' -F -e '$(touch x)\n-v' . ; else grep "
       "-rIn --exclude-dir=.git --exclude-dir=node_modules --exclude='.tarnel-??????????.part' -F -e '$(touch x)\n-v' "
       ". ; fi 2>/dev/null | head -n 1"},
      // grep, which has no CRLF mode, gets each "$" anchor as "\r?$"; a "$"
      // escaped or in a bracket expression stays as it is.
      {"/r", "a$|[$]\\$|[]$]$|[[:alpha:]$]", true, 5,
       "cd '/r' 2>/dev/null || exit 2; if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color never "
       "-S --hidden -g '!.git' -g '!node_modules' -g '!.tarnel-??????????.part' --crlf -e "
       "'a$|[$]\\$|[]$]$|[[:alpha:]$]' . ; else grep -rIn --exclude-dir=.git --exclude-dir=node_modules "
       "--exclude='.tarnel-??????????.part' -E -e 'a[\r]?$|[$]\\$|[]$][\r]?$|[[:alpha:]$]' . ; fi 2>/dev/null | "
       "head -n 5"},
  };
  for (const auto& c : cases) {
    // The pattern is streamed on failure to tell which case broke.
    EXPECT_EQ(sftp::remote_search_command(c.root, c.pattern, c.regex, c.limit), c.line) << c.pattern;
  }
  // The variant that keeps the search program's messages differs only by
  // the redirection before `head`.
  auto kept = sftp::remote_search_command_with_errors("/r", "p", false, 300);
  // Here no "2>/dev/null" follows "fi", and a mark line goes to stderr right after the cd, so
  // messages printed before it can be told apart.
  EXPECT_EQ(kept,
            "cd '/r' 2>/dev/null || exit 2; echo --tarnel-recherche-- >&2; if command -v rg >/dev/null 2>&1; then rg "
            "-n --no-heading --color never -S --hidden -g '!.git' -g '!node_modules' -g '!.tarnel-??????????.part' "
            "-F -e 'p' . ; else grep -rIn --exclude-dir=.git --exclude-dir=node_modules "
            "--exclude='.tarnel-??????????.part' -F -e 'p' . ; fi | head -n 300");
  // Messages before the mark are the login's, not the search's.
  struct Err {
    std::string err, kept;
  };
  // With the mark, only what follows its line is kept. Without it, as for a failed cd before the
  // mark is echoed, or on empty input, nothing is kept.
  for (const auto& e : std::vector<Err>{{"motd\n--tarnel-recherche--\nrg: bad\n", "rg: bad\n"},
                                        {"--tarnel-recherche--\n", ""},
                                        {"sh: cd: no\n", ""},
                                        {"", ""}}) {
    EXPECT_EQ(sftp::search_errors(e.err), e.kept) << e.err;
  }
}

TEST(RemoteSearchLine, ParsesOutput) {
  struct Case {
    std::string root, output;
    // Expected hits as (absolute path, line number, text) tuples.
    std::vector<std::tuple<std::string, std::uint32_t, std::string>> hits;
  };
  // 310 bytes, past the 300 that a hit's text keeps.
  const std::string long_text(310, 'x');
  // Root "/srv/site/" plus "./notes.txt" joins with one slash, and "./a:+5" reads as 5. 4294967295
  // fits the uint32 line, but 4294967296 drops its whole line. Empty, sign-only, negative or
  // non-digit numbers drop their line, and "./x:y.txt:1:n" is dropped rather than read as path
  // "x:y.txt". Text after the number keeps further colons and loses a trailing CR. It is cut to
  // 300 characters, so 299 'a' plus "éé" keeps one "é". Empty lines are skipped, and a path
  // without "./" still joins the root.
  const std::vector<Case> cases = {
      {"/srv/site", "./src/app.js:12:  const x = 1;\n", {{"/srv/site/src/app.js", 12, "  const x = 1;"}}},
      {"/srv/site/", "./notes.txt:7", {{"/srv/site/notes.txt", 7, ""}}},
      {"/srv", "./t.txt:3:at 12:30\n", {{"/srv/t.txt", 3, "at 12:30"}}},
      {"/srv", "./w.txt:1:one\r\n./w.txt:2:two\r\n", {{"/srv/w.txt", 1, "one"}, {"/srv/w.txt", 2, "two"}}},
      {"/", "./etc/hosts:1:127.0.0.1 localhost", {{"/etc/hosts", 1, "127.0.0.1 localhost"}}},
      {"/r", "./a:+5:plus\n", {{"/r/a", 5, "plus"}}},
      {"/r", "./a:4294967295:max\n./a:4294967296:over\n", {{"/r/a", 4294967295u, "max"}}},
      {"/r", "no colon\n./a::empty\n./a:+:plus\n./a:-:minus\n./a:-1:neg\n./a:x1:word\n./x:y.txt:1:n\n", {}},
      {"/r", "./l:1:" + long_text, {{"/r/l", 1, std::string(300, 'x')}}},
      {"/r", "./u:1:" + std::string(299, 'a') + "éé", {{"/r/u", 1, std::string(299, 'a') + "é"}}},
      {"/r", "a.txt:2:no prefix\n\n", {{"/r/a.txt", 2, "no prefix"}}},
      // The program's own temporary files are never hits; look-alikes and
      // set-aside old files are.
      {"/r",
       "./.tarnel-abcdefghij.part:1:x\n./d/.tarnel-0123456789.part:2:x\n./.tarnel-abcdefghij.old:3:x\n"
       "./.tarnel-abc.part:4:x\n",
       {{"/r/.tarnel-abcdefghij.old", 3, "x"}, {"/r/.tarnel-abc.part", 4, "x"}}},
      {"/r", "", {}},
  };
  for (const auto& c : cases) {
    auto hits = sftp::parse_grep_output(c.root, c.output);
    std::vector<std::tuple<std::string, std::uint32_t, std::string>> got;
    // Flattening the hits lets EXPECT_EQ compare whole vectors, so order and count are checked
    // too.
    for (const auto& h : hits) got.emplace_back(h.path, h.line, h.text);
    EXPECT_EQ(got, c.hits) << c.output;
  }
}

}  // namespace
