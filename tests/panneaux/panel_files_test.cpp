// Panel files: the panel folder, its listing, new panels named after their
// title, and the documents and logs that panels read.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/setup.hpp"
#include "panneaux/panel_files.hpp"
#include "peers.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

// Panels live in a "panneaux" folder under the program's data folder; every test here works on
// that one real path, not a fresh folder.
fs::path panel_folder() { return folders::data_dir() / "panneaux"; }

// Every test starts without a panel folder, also when the whole program runs
// in one process.
void remove_panel_folder() {
  // Errors are kept in `ec` and ignored, so a missing folder, or a regular file in its place, is
  // no failure.
  std::error_code ec;
  fs::remove_all(panel_folder(), ec);
  fs::remove(panel_folder(), ec);
}

void write(const fs::path& p, const std::string& bytes) {
  // Binary mode keeps the bytes as given, so invalid UTF-8 such as "\xff" reaches the file
  // unchanged.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string home() { return getenv("HOME"); }

// Listing and asking for the folder each create it when it is missing; the folder is removed
// between the two to check the second command on its own.
TEST(PanelFolder, MissingFolderIsCreatedAndListedEmpty) {
  remove_panel_folder();
  Harness h;
  EXPECT_EQ(h.ok("panneaux_liste"), Json::array());
  EXPECT_TRUE(fs::is_directory(panel_folder()));
  remove_panel_folder();
  EXPECT_EQ(h.ok("panneaux_dossier"), panel_folder().string());
  EXPECT_TRUE(fs::is_directory(panel_folder()));
}

// A regular file stands where the folder should be: each command fails with the OS text for
// ENOTDIR, and the file is left in place.
TEST(PanelFolder, FolderThatIsAFileFailsEveryCommandThatNeedsIt) {
  remove_panel_folder();
  write(panel_folder(), "not a folder");
  Harness h;
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"panneaux_dossier", Json::object()},
      {"panneaux_liste", Json::object()},
      {"panneau_creer", {{"nom", "x"}, {"texte", "{}"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.err(c.command, c.args), "Not a directory (os error 20)") << c.command;
  }
  EXPECT_TRUE(fs::is_regular_file(panel_folder()));
  remove_panel_folder();
}

// Of these entries, only B.json, a.json and c.d.json count: "A.JSON" has the wrong case, ".json"
// has no extension, y.json is not UTF-8, sous/z.json lies one level down, and the folder, the pipe
// and the dangling link are not regular files.
TEST(PanelFolder, ListsOnlyReadableUtf8JsonFilesSortedByBytes) {
  remove_panel_folder();
  auto dir = panel_folder();
  write(dir / "B.json", "{\"titre\":\"B\"}");
  write(dir / "a.json", "{\"titre\":\"é\"}");
  write(dir / "c.d.json", "");
  write(dir / "A.JSON", "{}");
  write(dir / "notes.txt", "{}");
  write(dir / ".json", "{}");
  write(dir / "y.json", "{\"t\":\"\xff\"}");
  write(dir / "sous" / "z.json", "{}");
  fs::create_directories(dir / "x.json");
  ASSERT_EQ(mkfifo((dir / "f.json").c_str(), 0600), 0);
  fs::create_symlink("/nowhere/at/all", dir / "lien.json");

  Harness h;
  auto list = h.ok("panneaux_liste");
  // Byte order puts "B" (0x42) before "a" (0x61); an empty file is still listed, with empty text.
  ASSERT_EQ(list.size(), 3u) << list.dump();
  EXPECT_EQ(list[0]["chemin"], (dir / "B.json").string());
  EXPECT_EQ(list[0]["texte"], "{\"titre\":\"B\"}");
  EXPECT_EQ(list[1]["chemin"], (dir / "a.json").string());
  EXPECT_EQ(list[1]["texte"], "{\"titre\":\"é\"}");
  EXPECT_EQ(list[2]["chemin"], (dir / "c.d.json").string());
  EXPECT_EQ(list[2]["texte"], "");
  // The keys of each entry keep their order: "chemin" comes first.
  EXPECT_EQ(list[0].begin().key(), "chemin");
  remove_panel_folder();
}

// Only "~" alone or "~/" is expanded; "~user" and "~proj" stay as written, an empty folder leaves
// the name relative, and an empty name ends the folder with "/".
TEST(PanelPath, ResolvesAgainstTheFolderUnlessTildeOrAbsolute) {
  Harness h;
  struct Case {
    const char* dossier;
    const char* fichier;
    std::string expected;
  } cases[] = {
      {"~", "", home() + "/"},
      {"/srv/app", "", "/srv/app/"},
      {"/srv/app/", "", "/srv/app/"},
      {"/srv/app", "~/x.log", home() + "/x.log"},
      {"~/ailleurs", "~/x.log", home() + "/x.log"},
      {"/srv/app", "/var/log/a.log", "/var/log/a.log"},
      {"~", "/var/log/a.log", "/var/log/a.log"},
      {"/srv/app", "~user/x", "~user/x"},
      {"/srv/app", "~", home()},
      {"/srv/app", "logs/a.log", "/srv/app/logs/a.log"},
      {"~/proj", "logs/a.log", home() + "/proj/logs/a.log"},
      {"~proj", "a.log", "~proj/a.log"},
      {"", "a.log", "a.log"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.ok("panneau_chemin", {{"dossier", c.dossier}, {"fichier", c.fichier}}), c.expected)
        << c.dossier << " + " << c.fichier;
  }
}

TEST(PanelPath, EmptyHomeLeavesTheRestRelative) {
  // HOME is saved and set back, since later tests in the same process read it.
  std::string saved = home();
  setenv("HOME", "", 1);
  // With an empty HOME, "~/x.log" loses its "~/" and stays relative instead of becoming "/x.log".
  EXPECT_EQ(panneaux::expand_tilde("~/x.log"), "x.log");
  EXPECT_EQ(panneaux::expand_tilde("~"), "");
  EXPECT_EQ(panneaux::expand_tilde("~x"), "~x");
  setenv("HOME", saved.c_str(), 1);
}

// The file is split into folder and name so that panneau_chemin's joining is used; a null "lignes"
// asks for the whole text.
Json read_args(const fs::path& file, std::optional<std::uint64_t> lignes) {
  return {{"dossier", file.parent_path().string()},
          {"fichier", file.filename().string()},
          {"lignes", lignes ? Json(*lignes) : Json(nullptr)}};
}

// Trailing line feeds are dropped before lines are counted, a lone "\r" is no line break, "\r"
// before "\n" is dropped except on the last line, "c\r" in the second case, and invalid bytes
// become U+FFFD (EF BF BD).
TEST(PanelRead, WholeTextsAndTails) {
  auto dir = fresh_dir("lire");
  struct Case {
    const char* bytes;
    std::optional<std::uint64_t> lignes;
    const char* expected;
  } cases[] = {
      {"a\nb\nc\n\n\n", 2, "b\nc"},
      {"a\r\nb\r\nc\r\n", 2, "b\nc\r"},
      {"a\nb\nc\n", 0, ""},
      {"a\nb\nc\n", 1, "c"},
      {"a\nb\nc", 10, "a\nb\nc"},
      {"a\nb\nc\n", std::nullopt, "a\nb\nc\n"},
      {"", 3, ""},
      {"\n\n\n", 2, ""},
      {"a\rb\nc", 1, "c"},
      {"a\rb\nc", 2, "a\rb\nc"},
      {"\nx\n", 5, "\nx"},
      {"a\xff\nb\xc3", std::nullopt, "a\xEF\xBF\xBD\nb\xEF\xBF\xBD"},
      {"a\xff\nb\xc3", 1, "b\xEF\xBF\xBD"},
  };
  Harness h;
  // Each case writes its own numbered file, so one case's bytes never linger into the next.
  int n = 0;
  for (const auto& c : cases) {
    auto file = dir / ("f" + std::to_string(n++) + ".log");
    write(file, c.bytes);
    EXPECT_EQ(h.ok("panneau_lire", read_args(file, c.lignes)), c.expected)
        << testing::PrintToString(std::string(c.bytes)) << " lignes " << (c.lignes ? *c.lignes : 999);
  }
}

// The lines of a text split the plain way, for comparison with the tail that
// is read from the end of the file.
std::string reference_tail(const std::string& text, std::uint64_t n) {
  // An empty text, one made only of line feeds, or n = 0 gives "".
  auto end = text.find_last_not_of('\n');
  if (end == std::string::npos || n == 0) return "";
  std::vector<std::string> lines;
  std::size_t pos = 0;
  // The trailing line feeds are cut off first; for "a\nb\nc\n\n\n" the body is "a\nb\nc".
  std::string body = text.substr(0, end + 1);
  for (;;) {
    auto lf = body.find('\n', pos);
    std::string line = body.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    // The last piece is pushed before the "\r" strip, which keeps "c\r" for "a\r\nb\r\nc\r\n".
    if (lf == std::string::npos) {
      lines.push_back(line);
      break;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    pos = lf + 1;
  }
  std::string out;
  std::size_t first = lines.size() > n ? lines.size() - n : 0;
  for (std::size_t i = first; i < lines.size(); ++i) out += (i > first ? "\n" : "") + lines[i];
  return out;
}

// The tail that panneau_lire answers: the plain rule while the lines lie in
// the last kReadShown bytes; past them the whole lines that begin there,
// under a line counting the bytes before them.
std::string bounded_tail(const std::string& text, std::uint64_t n) {
  const auto max = panneaux::kReadShown;
  // Texts no longer than kReadShown follow the plain rule.
  if (text.size() <= max) return reference_tail(text, n);
  std::string window = text.substr(text.size() - max);
  // When the window is all line feeds, find_last_not_of gives npos and npos + 1 wraps to 0, so the
  // body is empty.
  std::string body = window.substr(0, window.find_last_not_of('\n') + 1);
  // n line feeds in the body mean its last n lines lie wholly in the window, so the tail is the
  // same as for the whole text.
  if (static_cast<std::uint64_t>(std::count(body.begin(), body.end(), '\n')) >= n) return reference_tail(text, n);
  // The first line of the window may begin before it, so it is dropped; a window with no line feed
  // is shown whole.
  std::string shown = body.find('\n') == std::string::npos ? window : window.substr(body.find('\n') + 1);
  // For one_long_line and n = 2, shown is "fin\n\n", so 300 * 1024 + 1 bytes are counted before
  // it.
  return "… " + std::to_string(text.size() - shown.size()) + " octets non affichés\n" + reference_tail(shown, n);
}

TEST(PanelRead, TailsOfLargeLogsMatchTheWholeFileRule) {
  auto dir = fresh_dir("journaux");
  std::string log;
  // More than 600 KiB of lines, a third ending in "\n" and the rest in "\r\n", each holding a
  // two-byte character.
  for (int i = 0; log.size() < 600 * 1024; ++i) {
    log += "ligne " + std::to_string(i) + (i % 3 ? " é\r\n" : " ü\n");
  }
  // One line and then only line feeds: the window may hold nothing but "\n".
  std::string only_feeds = "premier\r\n" + std::string(200 * 1024, '\n');
  std::string one_long_line = std::string(300 * 1024, 'x') + "\nfin\n\n";
  std::string longer_feeds = "premier\r\n" + std::string(300 * 1024, '\n');
  struct Case {
    const char* name;
    const std::string& text;
  } files[] = {{"log", log}, {"feeds", only_feeds}, {"long", one_long_line}, {"more-feeds", longer_feeds}};
  Harness h;
  for (const auto& f : files) {
    write(dir / f.name, f.text);
    // ~0ull is the largest count, more lines than any file holds.
    for (std::uint64_t n : {1ull, 2ull, 700ull, 2000ull, 5000ull, 20000ull, 40000ull, ~0ull}) {
      // Compared whole, shown by their sizes and first bytes: the texts are long.
      auto got = h.ok("panneau_lire", read_args(dir / f.name, n)).get<std::string>();
      auto want = bounded_tail(f.text, n);
      EXPECT_TRUE(got == want) << f.name << " lignes " << n << ": " << got.size() << " bytes, not " << want.size()
                               << "; " << testing::PrintToString(got.substr(0, 60)) << " not "
                               << testing::PrintToString(want.substr(0, 60));
    }
  }
  // What the rule gives where the lines do not fit.
  EXPECT_EQ(bounded_tail(one_long_line, 2), "… " + std::to_string(300 * 1024 + 1) + " octets non affichés\nfin");
  // 2000 lines still fit the window, so both rules agree; 40000 do not, so they differ.
  EXPECT_EQ(reference_tail(log, 2000), bounded_tail(log, 2000));
  EXPECT_NE(reference_tail(log, 40000), bounded_tail(log, 40000));
}

// A document longer than kReadShown gives its first bytes, cut after a line
// or between characters, and the bytes left out; a log whose last line does
// not fit, that line's last bytes from a whole character.
TEST(PanelRead, LongFilesAreCutWithTheBytesLeftOutCounted) {
  auto dir = fresh_dir("longs");
  const std::size_t max = panneaux::kReadShown;
  auto left = [](std::size_t n) { return "… " + std::to_string(n) + " octets non affichés"; };
  std::string lines;
  while (lines.size() < max - 10) lines += "une ligne\n";
  std::string lines_end = lines + std::string(max - lines.size(), 'z') + "suite\n";
  // "é" takes bytes max-1 and max, so the cut falls inside it and the character goes with the 1000
  // 'b': 1002 bytes left out.
  std::string split = std::string(max - 1, 'a') + "é" + std::string(1000, 'b');
  std::string tail_split = "é" + std::string(max - 1, 'c');
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::uint64_t> lignes;
    std::string expected;
  } cases[] = {
      {"tout juste", std::string(max, 'a'), std::nullopt, std::string(max, 'a')},
      {"un de plus", std::string(max + 1, 'a'), std::nullopt, std::string(max, 'a') + "\n\n" + left(1) + "\n"},
      {"apres une ligne", lines_end, std::nullopt,
       lines + "\n" + left(lines_end.size() - lines.size()) + "\n"},
      {"caractere coupe", split, std::nullopt, std::string(max - 1, 'a') + "\n\n" + left(1002) + "\n"},
      {"fin coupee", "x" + tail_split, 3, left(3) + "\n" + std::string(max - 1, 'c')},
      {"fin entiere", "x" + std::string(max, 'c'), 3, left(1) + "\n" + std::string(max, 'c')},
  };
  Harness h;
  for (const auto& c : cases) {
    write(dir / c.name, c.bytes);
    auto got = h.ok("panneau_lire", read_args(dir / c.name, c.lignes)).get<std::string>();
    // Sizes are compared first so that a failure prints numbers, not the whole texts.
    EXPECT_EQ(got.size(), c.expected.size()) << c.name;
    EXPECT_TRUE(got == c.expected) << c.name << ": " << got.substr(0, 80) << " … " << got.substr(got.size() - std::min<std::size_t>(80, got.size()));
  }
}

// A missing file, or a missing folder above it, reads as "" with or without "lignes"; other
// failures give the path, " : " and the OS text, and the pipe fails at once with EINVAL rather
// than waiting for a writer.
TEST(PanelRead, MissingFilesAreEmptyOtherFailuresNameThePath) {
  auto dir = fresh_dir("absents");
  write(dir / "fichier", "x");
  fs::create_directories(dir / "dossier");
  ASSERT_EQ(mkfifo((dir / "tube").c_str(), 0600), 0);
  Harness h;
  for (auto lignes : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{3}}) {
    EXPECT_EQ(h.ok("panneau_lire", read_args(dir / "absent.log", lignes)), "");
    EXPECT_EQ(h.ok("panneau_lire", read_args(dir / "nulle-part" / "absent.log", lignes)), "");
  }
  struct Case {
    fs::path file;
    std::string error;
  } cases[] = {
      {dir / "fichier" / "x.log", "Not a directory (os error 20)"},
      {dir / "dossier", "Is a directory (os error 21)"},
      {dir / "tube", "Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.err("panneau_lire", read_args(c.file, 2)), c.file.string() + " : " + c.error);
  }
}

// Letters are lowercased and numbers kept; every other character becomes one "-", with no merging;
// a name with no letter or number kept becomes "panneau". The combining accent after "e" becomes
// "-".
TEST(PanelSlug, KeepsLettersAndNumbersAndLowerCases) {
  struct Case {
    const char* nom;
    const char* slug;
  } cases[] = {
      {"Mon panneau", "mon-panneau"},
      {"", "panneau"},
      {"!!", "panneau"},
      {"   ", "panneau"},
      {"🙂", "panneau"},
      {"Été 2024", "été-2024"},
      {" Logs ", "-logs-"},
      {"Déploiement !", "déploiement--"},
      {"a--b", "a--b"},
      {"../../etc/passwd", "------etc-passwd"},
      {"a\\b.c", "a-b-c"},
      {"ΟΔΟΣ ΣΟΣ", "\u03bf\u03b4\u03bf\u03c2-\u03c3\u03bf\u03c2"},
      {"²½ Ⅻ", "²½-ⅻ"},
      {"١٢٣", "١٢٣"},
      {"कि", "कि"},
      {"e\u0301", "e-"},
  };
  for (const auto& c : cases) EXPECT_EQ(panneaux::panneau_slug(c.nom), c.slug) << c.nom;
}

// A taken name gets "-2", "-3" and so on; "MON PANNEAU" collides with "Mon panneau" because the
// slug is lowercased.
TEST(PanelCreate, NumbersTakenNamesAndNeverWritesOutsideTheFolder) {
  remove_panel_folder();
  auto dir = panel_folder();
  Harness h;
  auto create = [&](const std::string& nom, const std::string& texte) {
    return h.ok("panneau_creer", {{"nom", nom}, {"texte", texte}}).get<std::string>();
  };
  EXPECT_EQ(create("Mon panneau", "{\"n\":1}"), (dir / "mon-panneau.json").string());
  EXPECT_EQ(create("Mon panneau", "{\"n\":2}"), (dir / "mon-panneau-2.json").string());
  EXPECT_EQ(create("MON PANNEAU", "{\"n\":3}"), (dir / "mon-panneau-3.json").string());
  std::ifstream in(dir / "mon-panneau-2.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\"n\":2}");

  // A folder, a dangling link and a link to a file outside all hold a name.
  fs::create_directories(dir / "panneau.json");
  // Neither link may lead to a file being written: cible.json must never appear.
  auto outside = fresh_dir("dehors");
  fs::create_symlink(outside / "cible.json", dir / "lien.json");
  fs::create_symlink(outside / "cible.json", dir / "lien-2.json");
  EXPECT_EQ(create("", "a"), (dir / "panneau-2.json").string());
  EXPECT_EQ(create("?", "b"), (dir / "panneau-3.json").string());
  // lien.json and lien-2.json are taken by links, so "Lien" gets lien-3.json.
  EXPECT_EQ(create("Lien", "c"), (dir / "lien-3.json").string());
  EXPECT_FALSE(fs::exists(outside / "cible.json"));

  // 10000 bytes exceed the system's name limit: ENAMETOOLONG comes back as text.
  EXPECT_EQ(h.err("panneau_creer", {{"nom", std::string(10000, 'x')}, {"texte", "{}"}}),
            "File name too long (os error 36)");

  auto list = h.ok("panneaux_liste");
  std::vector<std::string> names;
  // The folder and both dangling links are left out of the listing; the names come in byte order.
  for (const auto& p : list) names.push_back(fs::path(p["chemin"].get<std::string>()).filename());
  EXPECT_EQ(names, (std::vector<std::string>{"lien-3.json", "mon-panneau-2.json", "mon-panneau-3.json",
                                             "mon-panneau.json", "panneau-2.json", "panneau-3.json"}));
  remove_panel_folder();
}

// The text of the panels the child creates: large, so that a kill often
// lands while it is written.
std::string big_panel_text() { return "{\"titre\":\"" + std::string(1 << 20, 'x') + "\"}"; }

// Run by KilledCreationLeavesNoPartialPanel in a child: creates panels and
// removes each again, until it is killed.
TEST(PanelChild, DISABLED_CreateUntilKilled) {
  // About 1 MiB of text, so each write lasts long enough for a kill to land inside it.
  const std::string text = big_panel_text();
  for (int k = 0; k < 100000; ++k) {
    // The process id and counter keep names unique; each file is unlinked so the folder never
    // fills.
    auto path = panneaux::panneau_creer("p" + std::to_string(::getpid()) + "-" + std::to_string(k), text);
    ::unlink(path.c_str());
  }
}

TEST(PanelCreate, KilledCreationLeavesNoPartialPanel) {
  remove_panel_folder();
  Harness h;
  // The folder must exist before the loop, since fs::is_empty fails on a missing path.
  h.ok("panneaux_dossier");
  for (int round = 0; round < 12; ++round) {
    Child creator(self_argv("PanelChild.DISABLED_CreateUntilKilled"));
    // Waits, up to 30 s, for the child's first panel so that the kill lands during creation, not
    // during its start.
    for (int k = 0; k < 3000 && fs::is_empty(panel_folder()); ++k) usleep(10000);
    // The extra wait moves by 7919 µs each round, modulo 30 ms, so the kills fall at varied points
    // of a write.
    usleep(2000 + (round * 7919) % 30000);
    ::kill(creator.pid(), SIGKILL);
    creator.stop();
  }
  // Each panel listed is whole.
  const auto whole = big_panel_text().size();
  // A listed panel has exactly the full size; a partly written one would be shorter.
  for (const auto& p : h.ok("panneaux_liste")) {
    EXPECT_EQ(p["texte"].get<std::string>().size(), whole) << p["chemin"];
  }
  // What the kills left is gone after the next start.
  {
    Harness next_start;
    // A second start runs app_setup again, which must clear what the kills left staged in the
    // panel folder.
    ASSERT_FALSE(app_setup(next_start.app));
  }
  EXPECT_EQ(staged_left(panel_folder()), std::vector<std::string>{});
  remove_panel_folder();
}

}  // namespace
