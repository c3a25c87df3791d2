// Local listing and reading through the commands, on real files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fs_helpers.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using Json = tarnel::Json;

std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["name"].get<std::string>());
  return names;
}

TEST(ListDir, OrderPathsAndKinds) {
  Harness h;
  auto d = fresh_dir("list");
  stdfs::create_directory(d / "b");
  stdfs::create_directory(d / "C");
  put(d / "A", "");
  put(d / "ab", "");
  put(d / "a", "");
  put(d / "Zeta", "");
  put(d / "alpha", "");
  put(d / ".hidden", "");
  put(d / ".DS_Store", "");
  put(d / ".ds_store", "");
  put(d / ".DS_Store2", "");
  put(d / "\xC3\x89t\xC3\xA9", "");  // Été
  put(d / "zz", "");
  stdfs::create_directory_symlink(d / "b", d / "link-dir");
  stdfs::create_symlink(d / "missing", d / "broken");
  put(d / "bad\xFFname", "");

  auto list = h.ok("list_dir", {{"path", d.string() + "/"}});
  ASSERT_TRUE(list.is_array());
  std::vector<std::string> want = {"b", "C", "link-dir", ".ds_store", ".DS_Store2", ".hidden",
                                   "a", "A", "ab", "alpha", "bad\xEF\xBF\xBDname", "broken",
                                   "Zeta", "zz", "\xC3\x89t\xC3\xA9"};
  // "A" and "a" are equal in lower case: their order is the system's, so
  // compare the rest and the pair as a set.
  auto got = names_of(list);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (want[i] == "a" || want[i] == "A") {
      EXPECT_TRUE(got[i] == "a" || got[i] == "A") << got[i];
    } else {
      EXPECT_EQ(got[i], want[i]) << "at " << i;
    }
  }
  // Same for ".ds_store"/".DS_Store2": no tie there, kept as listed above.
  for (const auto& e : list) {
    auto name = e["name"].get<std::string>();
    // The path is the folder text as sent (with its slash) plus the name.
    EXPECT_EQ(e["path"], d.string() + "/" + name);
    bool dir = name == "b" || name == "C" || name == "link-dir";
    EXPECT_EQ(e["is_dir"], dir) << name;
    EXPECT_EQ(e.begin().key(), "name");
  }
  // Keys in their declared order.
  EXPECT_EQ(list[0].dump(), "{\"name\":\"b\",\"path\":\"" + d.string() + "/b\",\"is_dir\":true}");

  // Without the trailing slash, one separator is added.
  auto plain = h.ok("list_dir", {{"path", d.string()}});
  EXPECT_EQ(plain[0]["path"], d.string() + "/b");
}

TEST(ListDir, Failures) {
  Harness h;
  auto d = fresh_dir("list-fail");
  put(d / "file", "x");
  EXPECT_EQ(h.err("list_dir", {{"path", (d / "nope").string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(h.err("list_dir", {{"path", (d / "file").string()}}), "Not a directory (os error 20)");
  EXPECT_EQ(h.ok("list_dir", {{"path", d.string()}}).size(), 1u);
}

// The entries of named files are those of the folder's listing, for the
// names that exist and that the listing shows, in the order asked.
TEST(ListEntries, NamedEntriesAsTheListingGivesThem) {
  Harness h;
  auto d = fresh_dir("list-entries");
  put(d / "f", "");
  stdfs::create_directory(d / "b");
  stdfs::create_directory_symlink(d / "b", d / "link-dir");
  stdfs::create_symlink(d / "missing", d / "broken");
  put(d / ".DS_Store", "");
  auto listed = h.ok("list_dir", {{"path", d.string()}});
  auto entry = [&](const std::string& name) {
    for (const auto& e : listed) if (e["name"] == name) return e;
    return Json();
  };
  Json names = {"broken", "f", "gone", "..", ".", "", "f/x", ".DS_Store", "link-dir", "b"};
  auto got = h.ok("list_entries", {{"path", d.string()}, {"names", names}});
  EXPECT_EQ(got, Json({entry("broken"), entry("f"), entry("link-dir"), entry("b")}));

  EXPECT_EQ(h.err("list_entries", {{"path", (d / "nope").string()}, {"names", Json::array()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(h.err("list_entries", {{"path", (d / "f").string()}, {"names", Json::array()}}),
            "Not a directory (os error 20)");
  Json many = Json::array();
  for (int i = 0; i <= 10000; ++i) many.push_back("f");
  EXPECT_EQ(h.err("list_entries", {{"path", d.string()}, {"names", many}}), "Trop de noms");
}

TEST(HomeDir, FromTheEnvironment) {
  Harness h;
  std::string saved = getenv("HOME");
  std::string saved_profile = getenv("USERPROFILE");
  EXPECT_EQ(h.ok("home_dir"), saved);
  setenv("HOME", "", 1);
  EXPECT_EQ(h.err("home_dir"), "Dossier personnel introuvable");
  unsetenv("HOME");
  setenv("USERPROFILE", "/somewhere", 1);
  EXPECT_EQ(h.ok("home_dir"), "/somewhere");
  unsetenv("USERPROFILE");
  EXPECT_EQ(h.err("home_dir"), "Dossier personnel introuvable");
  setenv("HOME", saved.c_str(), 1);
  setenv("USERPROFILE", saved_profile.c_str(), 1);
}

TEST(ReadFile, DecodesAndReportsTime) {
  Harness h;
  auto d = fresh_dir("read");
  struct Case {
    const char* name;
    std::string bytes;
    std::string content;
    const char* encoding;
  } cases[] = {
      {"empty", "", "", "utf-8"},
      {"latin", "caf\xE9", "caf\xC3\xA9", "latin-1"},
      {"utf8", "caf\xC3\xA9", "caf\xC3\xA9", "utf-8"},
  };
  for (auto& c : cases) {
    put(d / c.name, c.bytes);
    // A known time with milliseconds: 2021-01-01 00:00:00.123456789 UTC.
    set_mtime_ns(d / c.name, 1609459200123456789LL);
    auto fc = h.ok("read_file", {{"path", (d / c.name).string()}});
    EXPECT_EQ(fc.dump(), Json({{"content", c.content}, {"encoding", c.encoding},
                               {"mtime", 1609459200123u}}).dump())
        << c.name;
  }
}

TEST(ReadFile, LimitsAndRefusals) {
  Harness h;
  auto d = fresh_dir("read-limits");
  // Sparse files: the size is what counts, the content is never read.
  auto at = d / "at-limit";
  put(at, "");
  stdfs::resize_file(at, 20971520);
  auto over = d / "over";
  put(over, "");
  stdfs::resize_file(over, 20971521);
  EXPECT_EQ(h.err("read_file", {{"path", over.string()}}), "TROP_GROS:20971521");
  // At the limit the file is read: sparse zeros make it binary, which proves
  // it passed the size test.
  EXPECT_EQ(h.err("read_file", {{"path", at.string()}}), "Fichier binaire : ouverture refusée.");
  // A text file of exactly the limit opens.
  auto text = d / "text-at-limit";
  put(text, std::string(20971520, 'x'));
  auto fc = h.ok("read_file", {{"path", text.string()}});
  EXPECT_EQ(fc["content"].get<std::string>().size(), 20971520u);

  std::string nul7999(7999, 'a');
  put(d / "n7999", nul7999 + std::string(1, '\0') + "tail");
  EXPECT_EQ(h.err("read_file", {{"path", (d / "n7999").string()}}),
            "Fichier binaire : ouverture refusée.");
  std::string nul8000(8000, 'a');
  put(d / "n8000", nul8000 + std::string(1, '\0') + "tail");
  EXPECT_EQ(h.ok("read_file", {{"path", (d / "n8000").string()}})["content"],
            nul8000 + std::string(1, '\0') + "tail");

  EXPECT_EQ(h.err("read_file", {{"path", (d / "missing").string()}}),
            "No such file or directory (os error 2)");
  EXPECT_EQ(h.err("read_file", {{"path", d.string()}}), "Is a directory (os error 21)");

  // A time before 1970 fails instead of wrapping around.
  put(d / "old", "x");
  set_mtime_ns(d / "old", -86400LL * 1000000000);
  EXPECT_EQ(h.err("read_file", {{"path", (d / "old").string()}}),
            "Date de modification antérieure à 1970");
}

// Devices, pipes and sockets are refused before a byte is read: a device
// reporting size 0 (/dev/zero) would otherwise be read up to the limit, and a
// pipe or socket could wait forever.
TEST(ReadCommands, OnlyRegularFiles) {
  Harness h;
  auto d = fresh_dir("read-special");
  ASSERT_EQ(::mkfifo((d / "pipe").c_str(), 0600), 0);
  // A pipe with a writer that never writes: a read would wait for it.
  ASSERT_EQ(::mkfifo((d / "busy-pipe").c_str(), 0600), 0);
  int writer = ::open((d / "busy-pipe").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  BoundSocket sock(d / "sock");
  ASSERT_TRUE(sock.bound);
  stdfs::create_symlink("/dev/zero", d / "zero-link");
  const char* special = "Fichier spécial (périphérique, tube ou socket) : lecture refusée.";
  for (std::string path : {std::string("/dev/zero"), std::string("/dev/null"), (d / "zero-link").string(),
                           (d / "pipe").string(), (d / "busy-pipe").string(), (d / "sock").string()}) {
    EXPECT_EQ(h.err("read_file", {{"path", path}}), special) << path;
    EXPECT_EQ(h.err("read_bytes", {{"path", path}}), special) << path;
    EXPECT_EQ(h.err("read_part", {{"path", path}, {"fin", false}}), special) << path;
    EXPECT_EQ(h.err("read_part", {{"path", path}, {"fin", true}}), special) << path;
  }
  ::close(writer);
  // A folder keeps the system's own text.
  EXPECT_EQ(h.err("read_bytes", {{"path", d.string()}}), "Is a directory (os error 21)");
  EXPECT_EQ(h.err("read_part", {{"path", d.string()}, {"fin", false}}), "Is a directory (os error 21)");
}

TEST(ReadBytes, RawAndLimited) {
  Harness h;
  auto d = fresh_dir("bytes");
  std::string raw("\x00\xFF\x89PNG\r\n", 7);
  put(d / "img", raw);
  auto o = h.call("read_bytes", {{"path", (d / "img").string()}});
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_TRUE(o.is_bytes);
  EXPECT_EQ(std::string(o.bytes.begin(), o.bytes.end()), raw);

  auto at = d / "at";
  put(at, "");
  stdfs::resize_file(at, 104857600);
  auto big = h.call("read_bytes", {{"path", at.string()}});
  ASSERT_TRUE(big.ok) << big.error;
  EXPECT_EQ(big.bytes.size(), 104857600u);
  stdfs::resize_file(at, 104857601);
  EXPECT_EQ(h.err("read_bytes", {{"path", at.string()}}),
            "Fichier trop gros pour l'aperçu (plus de 100 Mo) : ouvrez-le avec une autre "
            "application.");
  EXPECT_EQ(h.err("read_bytes", {{"path", (d / "none").string()}}),
            "No such file or directory (os error 2)");
}

TEST(ReadPart, HeadAndTailWindows) {
  Harness h;
  auto d = fresh_dir("part");
  // 3 MiB of numbered lines of 16 bytes: line k is "line %010d\n".
  std::string big;
  for (int k = 0; big.size() < 3145728; ++k) {
    char line[32];
    snprintf(line, sizeof line, "line %010d\n", k);
    big += line;
  }
  big.resize(3145728);  // the last line is cut short, 16 divides 3 MiB anyway
  put(d / "big.log", big);

  auto head = h.ok("read_part", {{"path", (d / "big.log").string()}, {"fin", false}});
  std::string window = big.substr(0, 1048576);
  EXPECT_EQ(head["content"], window.substr(0, window.rfind('\n') + 1));
  EXPECT_EQ(head["size"], 3145728u);
  EXPECT_EQ(head["fin"], false);
  EXPECT_EQ(head["encoding"], "utf-8");
  EXPECT_EQ(head.begin().key(), "content");

  auto tail = h.ok("read_part", {{"path", (d / "big.log").string()}, {"fin", true}});
  std::string last = big.substr(3145728 - 1048576);
  // The window starts on a line start, yet its first line goes.
  ASSERT_EQ(last.substr(0, 4), "line");
  EXPECT_EQ(tail["content"], last.substr(last.find('\n') + 1));
  EXPECT_EQ(tail["fin"], true);

  // A small file comes whole, whatever `fin` says.
  put(d / "small", "a\nb\nc");
  for (bool fin : {false, true}) {
    auto p = h.ok("read_part", {{"path", (d / "small").string()}, {"fin", fin}});
    EXPECT_EQ(p["content"], "a\nb\nc");
    EXPECT_EQ(p["size"], 5u);
  }
  // Exactly one window: whole, uncut.
  std::string one(1048576, 'x');
  one[10] = '\n';
  put(d / "one", one);
  EXPECT_EQ(h.ok("read_part", {{"path", (d / "one").string()}, {"fin", true}})["content"], one);

  // No line feed in a window: kept as read; a two-byte character split by
  // the window's edge makes it Latin-1.
  std::string accents;
  while (accents.size() < 1048577 + 2) accents += "\xC3\xA9";  // é, 2 bytes each
  // Characters start at odd offsets: the head window ends inside one, and
  // with the even size the tail window starts inside one.
  accents = "x" + accents + "x";
  put(d / "accents", accents);
  auto ah = h.ok("read_part", {{"path", (d / "accents").string()}, {"fin", false}});
  EXPECT_EQ(ah["encoding"], "latin-1");
  auto at = h.ok("read_part", {{"path", (d / "accents").string()}, {"fin", true}});
  EXPECT_EQ(at["encoding"], "latin-1");
  // Cut at line feeds, the same text stays UTF-8.
  std::string lines = "x\n";
  while (lines.size() < 1048576 + 100) lines += "\xC3\xA9\xC3\xA9\n";
  put(d / "lines", lines);
  EXPECT_EQ(h.ok("read_part", {{"path", (d / "lines").string()}, {"fin", false}})["encoding"],
            "utf-8");
  EXPECT_EQ(h.ok("read_part", {{"path", (d / "lines").string()}, {"fin", true}})["encoding"],
            "utf-8");

  // read_part never answers TROP_GROS; a binary window is refused.
  auto sparse = d / "sparse";
  put(sparse, "");
  stdfs::resize_file(sparse, 31457280);
  EXPECT_EQ(h.err("read_part", {{"path", sparse.string()}, {"fin", false}}),
            "Fichier binaire : ouverture refusée.");
  EXPECT_EQ(h.err("read_part", {{"path", (d / "gone").string()}, {"fin", false}}),
            "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnel::test
