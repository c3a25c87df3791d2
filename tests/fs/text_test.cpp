// Text decoding and encoding, listing order and path texts shared by every
// back end.
#include <gtest/gtest.h>

#include <algorithm>

#include "fs/order.hpp"
#include "fs/paths.hpp"
#include "fs/text.hpp"
#include "lib/command.hpp"
#include "lib/unicode.hpp"

namespace tarnel::fs {
namespace {

// Runs `fn` and returns the message of the CommandError it throws, or "(no error)" when it returns
// normally, so an error that was expected but never came fails the EXPECT_EQ with a readable
// value; any other exception type goes on to the test.
std::string error_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const CommandError& e) {
    return e.what();
  }
  return "(no error)";
}

// One row of the decoding table: when `error` is true, `content` holds the expected message and
// `encoding` is not checked.
struct DecodeCase {
  const char* label;
  std::string bytes;
  std::string content;   // expected text, or the error when `error`
  std::string encoding;
  bool error = false;
};

TEST(DecodeText, Cases) {
  // The NUL is the 8000th byte (index 7999) here and so falls within the bytes looked at for
  // binary content; in nul_8000 it sits at index 8000, one past them, and the text is kept.
  std::string nul_7999(7999, 'a');
  nul_7999 += '\0';
  std::string nul_8000(8000, 'a');
  nul_8000 += std::string("\0b", 2);
  // Exactly kEditorLimit bytes still decodes; one byte more fails with the size marker ending at
  // its colon.
  std::string at_limit(kEditorLimit, 'x');
  // Any byte run that is not valid UTF-8 (overlong, surrogate, above U+10FFFF, cut short) turns
  // the whole text into Latin-1, each byte one code point: "ab\xC3" gives U+00C3, written C3 83,
  // after "ab".
  const std::vector<DecodeCase> cases = {
      {"empty", "", "", "utf-8"},
      {"ascii", "hello\n", "hello\n", "utf-8"},
      {"utf-8 word", "caf\xC3\xA9", "caf\xC3\xA9", "utf-8"},
      {"latin-1 word", "caf\xE9", "caf\xC3\xA9", "latin-1"},
      {"C1 bytes map to U+0080..U+009F", "\x80\x9F", "\xC2\x80\xC2\x9F", "latin-1"},
      {"byte-order mark kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx", "utf-8"},
      {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "utf-8"},
      {"overlong form is not UTF-8", "\xC0\xAF", "\xC3\x80\xC2\xAF", "latin-1"},
      {"surrogate is not UTF-8", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", "latin-1"},
      {"above U+10FFFF is not UTF-8", "\xF4\x90\x80\x80", "\xC3\xB4\xC2\x90\xC2\x80\xC2\x80",
       "latin-1"},
      {"truncated sequence at the end", "ab\xC3", "ab\xC3\x83", "latin-1"},
      {"NUL at 7999 is binary", nul_7999, "Fichier binaire : ouverture refusée.", "", true},
      {"NUL only from 8000 stays in the text", nul_8000, nul_8000, "utf-8"},
      {"UTF-16 is binary", std::string("\xFF\xFEh\0i\0", 6), "Fichier binaire : ouverture refusée.",
       "", true},
      {"exactly the editor limit", at_limit, at_limit, "utf-8"},
      {"one byte over the limit", at_limit + "x", "TROP_GROS:", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.error) {
      // Error rows pass mtime 0 and only the message is compared.
      EXPECT_EQ(error_of([&] { decode_text(c.bytes, 0); }), c.content);
      continue;
    }
    auto fc = decode_text(c.bytes, 1234);
    // Compared with == and not EXPECT_EQ, so a failure prints only the first 40 bytes and not a
    // string as long as the editor limit.
    EXPECT_TRUE(fc.content == c.content) << fc.content.substr(0, 40);
    EXPECT_EQ(fc.encoding, c.encoding);
    // The mtime given to decode_text comes back unchanged in the result.
    EXPECT_EQ(fc.mtime, 1234u);
  }
}

TEST(DecodeText, Markers) {
  // With a size the marker carries it after the colon; without one it ends at the colon.
  EXPECT_EQ(too_big_marker(31457280), "TROP_GROS:31457280");
  EXPECT_EQ(too_big_marker(), "TROP_GROS:");
}

TEST(EncodeContent, Cases) {
  // Back to Latin-1, U+00E9 becomes the single byte E9 and U+00FF becomes FF; ASCII bytes pass
  // unchanged.
  EXPECT_EQ(encode_content("caf\xC3\xA9", "latin-1"), "caf\xE9");
  EXPECT_EQ(encode_content("\xC3\xBF\x7F", "latin-1"), "\xFF\x7F");
  // Only the exact name "latin-1" converts: "Latin-1", "iso-8859-1", UTF-8 and an empty name all
  // leave the text as UTF-8.
  for (const char* enc : {"utf-8", "UTF-8", "", "Latin-1", "iso-8859-1"}) {
    EXPECT_EQ(encode_content("caf\xC3\xA9", enc), "caf\xC3\xA9") << enc;
  }
  // The message names the first character Latin-1 lacks (the euro sign), not the later œ.
  EXPECT_EQ(error_of([] { encode_content("a\xE2\x82\xAC" "b\xC5\x93", "latin-1"); }),
            "« \xE2\x82\xAC » n'existe pas en Latin-1.");
  EXPECT_EQ(error_of([] { encode_content("\xF0\x9F\x98\x80", "latin-1"); }),
            "« \xF0\x9F\x98\x80 » n'existe pas en Latin-1.");
}

// Without the flag, what follows the last newline is dropped ("a\nb\nc" keeps "a\nb\n"); with it,
// everything up to and including the first newline goes ("a\nb\nc" keeps "b\nc"). Text without a
// newline is kept either way, and "abc\n" with the flag keeps nothing.
TEST(CutToLines, Cases) {
  struct C {
    std::string in;
    bool fin;
    std::string out;
  } cases[] = {
      {"a\nb\nc", false, "a\nb\n"},
      {"a\nb\nc", true, "b\nc"},
      {"\nb\n", true, "b\n"},  // a window starting on a line start still loses its first line
      {"abc", true, "abc"},
      {"abc", false, "abc"},
      {"abc\n", true, ""},
  };
  for (auto& c : cases) {
    // cut_to_lines changes its argument in place, so it works on a copy of the row.
    std::string w = c.in;
    cut_to_lines(w, c.fin);
    EXPECT_EQ(w, c.out) << c.in << " fin=" << c.fin;
  }
}

// Takes the entries by value, orders them with sort_entries and returns their names in that order;
// the third field of an entry marks a folder.
std::vector<std::string> sorted_names(std::vector<DirEntry> entries) {
  sort_entries(entries);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  return names;
}

TEST(ListingOrder, FoldersFirstThenLowerCaseBytes) {
  using V = std::vector<std::string>;
  // The folders "b" and "C" come before the file "A", and between themselves they compare in lower
  // case, so "b" comes before "C".
  EXPECT_EQ(sorted_names({{"b", "", true}, {"A", "", false}, {"C", "", true}}), (V{"b", "C", "A"}));
  // A name that is a prefix of another sorts first.
  EXPECT_EQ(sorted_names({{"ab", "", false}, {"a", "", false}}), (V{"a", "ab"}));
  EXPECT_EQ(sorted_names({{"Zeta", "", false}, {"alpha", "", false}}), (V{"alpha", "Zeta"}));
  // Equal in lower case: the earlier stays first.
  EXPECT_EQ(sorted_names({{"README", "", false}, {"Readme", "", false}}), (V{"README", "Readme"}));
  EXPECT_EQ(sorted_names({{"Readme", "", false}, {"README", "", false}}), (V{"Readme", "README"}));
  // Non-ASCII letters fold too: "Éa" lower-cases to "éa" (C3 A9) and sorts
  // after "z"; bytes, not a dictionary.
  EXPECT_EQ(sorted_names({{"\xC3\x89" "a", "", false}, {"z", "", false}, {"e", "", false}}),
            (V{"e", "z", "\xC3\x89" "a"}));
  // "ÉB" and "éa": equal first letter once folded, then b > a.
  EXPECT_EQ(sorted_names({{"\xC3\x89" "B", "", false}, {"\xC3\xA9" "a", "", false}}),
            (V{"\xC3\xA9" "a", "\xC3\x89" "B"}));
}

// The order of a whole listing is that of its pairs (compare_entries,
// stable), whatever the names share: long common starts, lengths around
// eight bytes, bytes above 0x7F early in a name, ties in lower case.
TEST(ListingOrder, SortAgreesWithThePairwiseOrder) {
  // Each name goes in twice, as a file and as a folder: 40 entries.
  std::vector<DirEntry> names;
  for (const char* n : {"abcdefgh", "abcdefgh1", "abcdefgg", "ABCDEFGH", "abcdefg", "abcdefgH", "a",
                        "a\xC3\xA9", "az", "A\xC3\x89", "\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89", "zzzzzzzzzz1",
                        "zzzzzzzzzz0", "ZZZZZZZZZZ0", "_", "~", "0", "abcdefghijklmnop", "abcdefghijklmnoP"}) {
    names.push_back({n, "", false});
    names.push_back({n, "", true});
  }
  // Rotations by 0, 7, 14, 21, 28 and 35 entries give six inputs, each with different neighbours.
  for (std::size_t shift = 0; shift < names.size(); shift += 7) {
    std::vector<DirEntry> input(names.begin() + static_cast<std::ptrdiff_t>(shift), names.end());
    input.insert(input.end(), names.begin(), names.begin() + static_cast<std::ptrdiff_t>(shift));
    // The input position stored in `path` tells apart entries that compare equal (the same name,
    // or names equal in lower case), so the two results are checked against each other position by
    // position.
    for (std::size_t i = 0; i < input.size(); ++i) input[i].path = std::to_string(i);
    auto want = input;
    // The reference order: std::stable_sort with compare_entries.
    std::stable_sort(want.begin(), want.end(), compare_entries);
    auto got = input;
    sort_entries(got);
    std::vector<std::string> w, g;
    for (auto& e : want) w.push_back(e.path);
    for (auto& e : got) g.push_back(e.path);
    EXPECT_EQ(g, w) << "input rotated by " << shift;
  }
}

TEST(ListingOrder, FullUnicodeLowerCase) {
  // ASCII: only the 26 capitals change.
  std::string ascii, folded;
  // Every ASCII byte from 1 to 127, with the expected lower case made by adding 32 to A..Z only.
  for (int c = 1; c < 128; ++c) {
    ascii += static_cast<char>(c);
    folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  EXPECT_EQ(unicode::lower(ascii), folded);
  EXPECT_EQ(unicode::lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ -> été
  EXPECT_EQ(unicode::lower("STRA\xC3\x9F" "E"), "stra\xC3\x9F" "e");      // ß stays
  // Final sigma: ΟΔΟΣ -> οδος with ς at the end, σ inside.
  EXPECT_EQ(unicode::lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(unicode::lower("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα
  // İ lower-cases to i + combining dot (two characters) in the root locale.
  EXPECT_EQ(unicode::lower("\xC4\xB0"), "i\xCC\x87");
}

TEST(ListingOrder, RawNames) {
  DirEntry a{"B", "", false}, b{"a", "", true}, c{"ab", "", false}, d{"a", "", false};
  // compare_file_names looks at raw bytes only, with no lower-casing and no folders-first rule, so
  // "B" (42) comes before "a" (61).
  EXPECT_TRUE(compare_file_names(a, b));   // "B" < "a" in bytes, no folders first
  EXPECT_TRUE(compare_file_names(d, c));   // prefix first
  EXPECT_FALSE(compare_file_names(b, d));  // equal
  // compare_entries adds the folders-first rule on top of the name order.
  EXPECT_TRUE(compare_entries(b, a));      // folder first
  EXPECT_TRUE(compare_entries(d, c));
}

TEST(PathTexts, EncodePathSegment) {
  // ASCII letters, digits and -._~ pass unchanged; every other byte becomes %XX in upper-case hex,
  // one per byte of a UTF-8 character, and "%" itself is escaped, so "%41" does not come back as
  // "A".
  EXPECT_EQ(encode_path_segment("Az09-._~"), "Az09-._~");
  EXPECT_EQ(encode_path_segment(""), "");
  EXPECT_EQ(encode_path_segment(" /%+:\\"), "%20%2F%25%2B%3A%5C");
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("\xF0\x9F\x98\x80"), "%F0%9F%98%80");
  EXPECT_EQ(encode_path_segment("%41"), "%2541");
}

TEST(PathTexts, PermissionString) {
  // Only the low nine bits are shown: the setuid bit (04000) and the file-type bits (0100000) are
  // dropped, and the octal has no leading zeros, "0" when no bit is set.
  EXPECT_EQ(permission_string(0755), "rwxr-xr-x (755)");
  EXPECT_EQ(permission_string(04755), "rwxr-xr-x (755)");
  EXPECT_EQ(permission_string(0100644), "rw-r--r-- (644)");
  EXPECT_EQ(permission_string(0640), "rw-r----- (640)");
  EXPECT_EQ(permission_string(0), "--------- (0)");
  EXPECT_EQ(permission_string(0007), "------rwx (7)");
}

TEST(PathTexts, JoinAndLastComponent) {
  // One slash between the parts, none added when the first part ends in "/" or is empty.
  EXPECT_EQ(join_path("/a", "b"), "/a/b");
  EXPECT_EQ(join_path("/a/", "b"), "/a/b");
  EXPECT_EQ(join_path("/", "b"), "/b");
  EXPECT_EQ(join_path("", "b"), "b");
  // A trailing "/" or "." is skipped; an empty path, the root, and a path ending in ".." or made
  // of "." or ".." alone have no last component.
  struct C {
    const char* path;
    std::optional<std::string> last;
  } cases[] = {{"/d/f.txt", "f.txt"}, {"f", "f"}, {"/d/f/", "f"}, {"/d/f/.", "f"},
               {"", std::nullopt},    {"/", std::nullopt}, {"/d/..", std::nullopt},
               {"..", std::nullopt},  {".", std::nullopt}};
  for (auto& c : cases) EXPECT_EQ(last_component(c.path), c.last) << c.path;
  // A bare name has "." as its parent, and a name just below the root has "/".
  EXPECT_EQ(parent_of("/d/f"), "/d");
  EXPECT_EQ(parent_of("/f"), "/");
  EXPECT_EQ(parent_of("f"), ".");
}

TEST(PathTexts, LabelFolderName) {
  // Letters, including Alphabetic marks, numbers of any category, "-" and "." are kept; any other
  // character becomes one "_" whatever its byte length (a four-byte emoji included), and so does a
  // byte that is not UTF-8. Empty and ".." labels come back unchanged.
  struct C {
    const char* label;
    const char* folder;
  } cases[] = {
      {"Caf\xC3\xA9-2.0", "Caf\xC3\xA9-2.0"},
      {"a/b c", "a_b_c"},
      {"srv:1\\x", "srv_1_x"},
      {"", ""},
      {"..", ".."},
      {"\xE0\xA4\x95\xE0\xA4\xBF", "\xE0\xA4\x95\xE0\xA4\xBF"},  // a vowel sign is Alphabetic
      {"\xE2\x85\xA0\xC2\xBD\xD9\xA3", "\xE2\x85\xA0\xC2\xBD\xD9\xA3"},  // Nl, No, Nd
      {"\xF0\x9F\x98\x80!", "__"},  // one character each
      {"a\xFF" "b", "a_b"},
  };
  for (auto& c : cases) EXPECT_EQ(label_folder_name(c.label), c.folder) << c.label;
}

}  // namespace
}  // namespace tarnel::fs
