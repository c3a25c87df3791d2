// Archives: kinds by name, listings of ZIP, tar and single compressed files,
// and extraction on the local disk and on an SFTP server (OpenSSH's sshd).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../fs/fs_helpers.hpp"
#include "archive/kind.hpp"
#include "archive/listing.hpp"
#include "sftp_fixture.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using archive::Compression;
using archive::Kind;

// Path of the Python helper that builds ZIP and tar files from a JSON list of member descriptions,
// so the tests can make members that ordinary tools refuse to write, such as names with "..",
// absolute paths or a NUL byte.
const std::string kCraft = std::string(TARNEL_SOURCE_DIR) + "/tests/archive/craft.py";

// Runs a shell script and fails the assertion with the script and its output when it exits
// non-zero; on success the output is ignored.
void sh(const std::string& script) {
  std::string out;
  ASSERT_EQ(run_command({"sh", "-c", script}, &out), 0) << script << "\n" << out;
}

// Wraps a path in single quotes, so paths with spaces survive inside the scripts given to sh.
std::string q(const stdfs::path& p) { return "'" + p.string() + "'"; }

// The members go to the helper as one JSON argument; its log is printed only when it fails.
void craft_zip(const stdfs::path& out, const Json& members) {
  std::string log;
  ASSERT_EQ(run_command({"python3", kCraft, "zip", out.string(), members.dump()}, &log), 0) << log;
}

// `format` goes to the helper as-is; the tar listing test passes both "pax" and "gnu".
void craft_tar(const stdfs::path& out, const Json& members, const std::string& format = "pax") {
  std::string log;
  ASSERT_EQ(run_command({"python3", kCraft, "tar", out.string(), format, members.dump()}, &log), 0) << log;
}

// Reads the whole file in binary mode, so ZIP bytes and NUL bytes come back unchanged.
std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Request arguments for a file on the local disk: the protocol is "local" and no connection id is
// needed, so "conn" is null.
Json local_args(const stdfs::path& p) {
  return Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", p.string()}};
}

// A null `into` extracts beside the archive; ResultNames shows results landing in the archive's
// own folder.
Json extract_args(const stdfs::path& p, Json into = nullptr) {
  Json a = local_args(p);
  a["into"] = std::move(into);
  return a;
}

// True when `dir` holds no entry with the prefix of the extraction's temporary folders, meaning a
// finished or failed extraction cleaned up after itself.
bool no_temporary_folder(const stdfs::path& dir) {
  for (const auto& n : names_in(dir)) {
    if (n.starts_with(".tarnel-decompression-")) return false;
  }
  return true;
}

TEST(ArchiveKind, SuffixesAndStems) {
  struct Case {
    const char* path;
    std::optional<Kind> kind;
    Compression compression;
    const char* stem;
  };
  // Suffixes match in any letter case, and ".tgz", ".tbz", ".tbz2" and ".txz" stand for their long
  // forms. ".tar.gz" alone has no name before ".tar", so it is read as a gzip file named ".tar".
  // ".zip" alone is rejected. "dir.zip/readme" shows that only the last component counts.
  const Case cases[] = {
      {"Photos.TAR.GZ", Kind::Tar, Compression::Gzip, "Photos"},
      {"/srv/notes.txt.gz", Kind::SingleFile, Compression::Gzip, "notes.txt"},
      {".tar.gz", Kind::SingleFile, Compression::Gzip, ".tar"},
      {"/home/a/backup.tar", Kind::Tar, Compression::None, "backup"},
      {"backup.rar", std::nullopt, Compression::None, ""},
      {"site.TgZ", Kind::Tar, Compression::Gzip, "site"},
      {"x.tar.bz2", Kind::Tar, Compression::Bzip2, "x"},
      {"x.tbz2", Kind::Tar, Compression::Bzip2, "x"},
      {"x.tbz", Kind::Tar, Compression::Bzip2, "x"},
      {"x.tar.xz", Kind::Tar, Compression::Xz, "x"},
      {"x.txz", Kind::Tar, Compression::Xz, "x"},
      {"Archiv.Zip", Kind::Zip, Compression::None, "Archiv"},
      {"a.b.bz2", Kind::SingleFile, Compression::Bzip2, "a.b"},
      {"a.xz", Kind::SingleFile, Compression::Xz, "a"},
      {".zip", std::nullopt, Compression::None, ""},
      {"dir.zip/readme", std::nullopt, Compression::None, ""},
      {"ÉTÉ.ZIP", Kind::Zip, Compression::None, "ÉTÉ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto k = archive::archive_kind(c.path);
    // Both sides must agree on "no kind" before the loop can dereference `c.kind`.
    ASSERT_EQ(k.has_value(), c.kind.has_value());
    if (!k) continue;
    EXPECT_EQ(k->kind, *c.kind);
    EXPECT_EQ(k->compression, c.compression);
    EXPECT_EQ(k->stem, c.stem);
  }
}

TEST(ArchiveList, Zip) {
  Harness h;
  auto d = fresh_dir("list-zip");
  craft_zip(d / "a.zip", Json::array({
                             {{"name", "photos/"}, {"dir", true}},
                             {{"name", "photos/b.txt"}, {"data", std::string(3000, 'b')}},
                             {{"name", "win\\"}, {"dir", true}},
                             {{"name", "a.txt"}, {"data", "hello"}, {"stored", true}, {"date", {1990, 6, 30, 23, 59, 58}}},
                         }));
  // Four members come back, including the one named "win\\", which the assertion at 224 shows is
  // listed as a folder.
  auto list = h.ok("archive_list", local_args(d / "a.zip"));
  ASSERT_EQ(list.size(), 4u);
  // Central-directory order, keys in their order.
  EXPECT_EQ(list[0].dump(),
            R"({"name":"photos/","is_dir":true,"size":0,"packed":0,"modified":"2025-01-01 13:26"})");
  EXPECT_EQ(list[1]["name"], "photos/b.txt");
  EXPECT_EQ(list[1]["is_dir"], false);
  EXPECT_EQ(list[1]["size"], 3000);
  // 3000 equal bytes deflate to a few dozen, so a packed size under 100 shows the member was
  // compressed.
  EXPECT_LT(list[1]["packed"].get<int>(), 100);  // deflated
  EXPECT_EQ(list[2]["is_dir"], true);
  // The member was written stored, so its packed size is the 5 bytes of "hello".
  EXPECT_EQ(list[3]["packed"], 5);
  // The ZIP date keeps even seconds, so 23:59:58 survives; the listing shows only minutes.
  EXPECT_EQ(list[3]["modified"], "1990-06-30 23:59");

  craft_zip(d / "empty.zip", Json::array());
  EXPECT_EQ(h.ok("archive_list", local_args(d / "empty.zip")), Json::array());

  // A local header whose signature is damaged ends the listing with the
  // reader's message alone; an unreadable end record is "Archive illisible".
  std::string bytes = slurp(d / "a.zip");
  // Searching from offset 4 skips the first local header at the start of the file and finds the
  // second member's "PK\x03\x04" signature; overwriting its third byte damages that signature.
  auto second = bytes.find("PK\x03\x04", 4);
  ASSERT_NE(second, std::string::npos);
  bytes[second + 2] = 'X';
  put(d / "bad-header.zip", bytes);
  auto err = h.err("archive_list", local_args(d / "bad-header.zip"));
  // The damaged-header error must come from the reader alone, without the "Archive illisible"
  // prefix.
  EXPECT_EQ(err.find("Archive illisible"), std::string::npos) << err;
  EXPECT_FALSE(err.empty());
  put(d / "not.zip", "this is no archive");
  EXPECT_EQ(h.err("archive_list", local_args(d / "not.zip")).rfind("Archive illisible : ", 0), 0u);
  // For a missing file the system's error text is passed through unchanged.
  EXPECT_EQ(h.err("archive_list", local_args(d / "missing.zip")), "No such file or directory (os error 2)");
  EXPECT_EQ(h.err("archive_list", local_args(d / "backup.rar")), "Format d'archive non pris en charge");
}

TEST(ArchiveList, Tar) {
  Harness h;
  auto d = fresh_dir("list-tar");
  // 124 characters plus "top/" makes a 128-byte name, longer than the 100-byte name field of a
  // plain ustar header, so the pax and gnu writers must use their long-name records.
  std::string long_name = std::string(120, 'n') + ".txt";
  Json members = Json::array({
      {{"name", "top"}, {"type", "dir"}},
      {{"name", "top/" + long_name}, {"data", "12345"}},
      {{"name", "top/link"}, {"type", "symlink"}, {"link", "x"}},
      {{"name", "old"}, {"data", "x"}, {"mtime", -86400 * 366}},
  });
  // Two tar formats times four compressions: eight archives, each listed with the same four
  // members.
  for (const char* fmt : {"pax", "gnu"}) {
    for (const char* file : {"t.tar", "t.tgz", "t.tbz2", "t.txz"}) {
      SCOPED_TRACE(std::string(fmt) + " " + file);
      auto p = d / (std::string(fmt) + "-" + file);
      craft_tar(p, members, fmt);
      auto list = h.ok("archive_list", local_args(p));
      ASSERT_EQ(list.size(), 4u) << list.dump();
      // "top" is listed with a trailing slash. A tar entry has no packed size, so "packed" is
      // null.
      EXPECT_EQ(list[0].dump(), R"({"name":"top/","is_dir":true,"size":0,"packed":null,"modified":"2023-11-14 22:13"})");
      EXPECT_EQ(list[1]["name"], "top/" + long_name);
      EXPECT_EQ(list[1]["size"], 5);
      EXPECT_EQ(list[2]["is_dir"], false);
      // An mtime of -86400*366 is 366 days before 1970-01-01. 1969 has 365 days, so the result is
      // 1968-12-31 00:00, showing that times before the epoch are listed.
      EXPECT_EQ(list[3]["modified"], "1968-12-31 00:00");
    }
  }

  // git's archives begin with a PAX global header, listed like any entry.
  auto repo = d / "repo";
  // git writes a pax global header as the first tar record, so the listing holds that record and
  // then f.txt.
  sh("mkdir -p " + q(repo) + " && cd " + q(repo) + " && git init -q && echo hi > f.txt && git add f.txt && " +
     "git -c user.name=t -c user.email=t@t commit -qm m && git archive --format=tar -o ../git.tar HEAD");
  auto list = h.ok("archive_list", local_args(d / "git.tar"));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "pax_global_header");
  EXPECT_EQ(list[1]["name"], "f.txt");

  // A truncated compressed tar.
  // Random bytes do not compress: cutting the file cuts the data.
  sh("cd " + q(d) + " && head -c 100000 /dev/urandom > r.bin && tar -czf big.tgz r.bin && head -c 30000 big.tgz > cut.tgz");
  auto err = h.err("archive_list", local_args(d / "cut.tgz"));
  EXPECT_EQ(err, "Archive illisible : données gzip tronquées");
}

TEST(ArchiveList, SingleCompressedFiles) {
  Harness h;
  auto d = fresh_dir("list-single");
  put(d / "a", "first part\n");
  put(d / "b", "second\n");
  struct Case {
    const char* file;
    const char* tool;
  };
  for (const Case& c : {Case{"notes.txt.gz", "gzip"}, Case{"notes.txt.bz2", "bzip2"}, Case{"notes.txt.xz", "xz"}}) {
    SCOPED_TRACE(c.file);
    // Two members (streams) one after the other count as one content.
    sh(std::string(c.tool) + " -c " + q(d / "a") + " > " + q(d / c.file) + " && " + c.tool + " -c " + q(d / "b") +
       " >> " + q(d / c.file));
    auto list = h.ok("archive_list", local_args(d / c.file));
    ASSERT_EQ(list.size(), 1u);
    // A single compressed file has no member date, so "modified" is empty, and "packed" is the
    // whole file's size.
    Json want{{"name", "notes.txt"}, {"is_dir", false}, {"size", 18}, {"packed", stdfs::file_size(d / c.file)},
              {"modified", ""}};
    EXPECT_EQ(list[0].dump(), want.dump());
  }
  put(d / "empty.gz", "");
  // An empty .gz is reported the same way as a cut one.
  EXPECT_EQ(h.err("archive_list", local_args(d / "empty.gz")), "Archive illisible : données gzip tronquées");
  put(d / "junk.xz", "not xz at all");
  EXPECT_EQ(h.err("archive_list", local_args(d / "junk.xz")).rfind("Archive illisible : ", 0), 0u);
}

// --- local extraction

TEST(ArchiveExtract, ResultNames) {
  Harness h;
  auto d = fresh_dir("extract-names");
  craft_zip(d / "photos.zip", Json::array({{{"name", "photos/"}, {"dir", true}},
                                           {{"name", "photos/p.jpg"}, {"data", "jpg"}},
                                           {{"name", "__MACOSX/"}, {"dir", true}},
                                           {{"name", "__MACOSX/photos/._p.jpg"}, {"data", "junk"}}}));
  // A ZIP whose only top entry, after the __MACOSX entries are dropped, is the folder "photos"
  // extracts to that folder. Each later extraction into the same place takes the next free name:
  // "photos 2", then "photos 3".
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "photos.zip")), (d / "photos").string());
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "photos.zip")), (d / "photos 2").string());
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "photos.zip")), (d / "photos 3").string());
  EXPECT_EQ(slurp(d / "photos 3/p.jpg"), "jpg");
  EXPECT_FALSE(stdfs::exists(d / "__MACOSX"));

  craft_zip(d / "docs.zip", Json::array({{{"name", "a.txt"}, {"data", "A"}}, {{"name", "b.txt"}, {"data", "B"}}}));
  // Two top-level files are gathered in a new folder named after the archive's stem.
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "docs.zip")), (d / "docs").string());
  EXPECT_EQ(names_in(d / "docs"), (std::set<std::string>{"a.txt", "b.txt"}));

  put(d / "report.pdf", "old");
  craft_zip(d / "r.zip", Json::array({{{"name", "report.pdf"}, {"data", "new"}}}));
  // A single file extracts as itself. Because "report.pdf" already exists, the number goes before
  // the extension, and the old file is kept.
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "r.zip")), (d / "report 2.pdf").string());
  EXPECT_EQ(slurp(d / "report.pdf"), "old");

  // A dangling link takes its name too.
  stdfs::create_symlink(d / "nowhere", d / ".env");
  craft_zip(d / "env.zip", Json::array({{{"name", ".env"}, {"data", "K=V"}}}));
  // The name ".env" is taken by a link that points nowhere, and the new file becomes ".env 2", so
  // the name test counts the link itself, not its target.
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "env.zip")), (d / ".env 2").string());

  put(d / "n", "notes");
  sh("gzip -c " + q(d / "n") + " > " + q(d / "notes.txt.gz"));
  // A single compressed file extracts to its stem, here "notes.txt".
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "notes.txt.gz")), (d / "notes.txt").string());
  EXPECT_EQ(slurp(d / "notes.txt"), "notes");

  craft_zip(d / "empty.zip", Json::array());
  // An empty ZIP still yields an empty folder named after the stem.
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "empty.zip")), (d / "empty").string());
  EXPECT_TRUE(stdfs::is_directory(d / "empty"));
  EXPECT_TRUE(stdfs::is_empty(d / "empty"));

  // Into another folder.
  auto into = d / "into";
  stdfs::create_directory(into);
  // With `into` given, the result lands there, and neither the archive's folder nor `into` keeps a
  // temporary folder.
  EXPECT_EQ(h.ok("archive_extract", extract_args(d / "docs.zip", into.string())), (into / "docs").string());
  EXPECT_TRUE(no_temporary_folder(d));
  EXPECT_TRUE(no_temporary_folder(into));

  // A relative path is refused before any file is read.
  EXPECT_EQ(h.err("archive_extract", extract_args("docs.zip")), "Chemin invalide");
  EXPECT_EQ(h.err("archive_extract", extract_args(d / "x.rar")), "Format d'archive non pris en charge");
}

// Modes come from the headers without their set-user-id, set-group-id and
// sticky bits; times come from the headers.
TEST(ArchiveExtract, TarKeepsModesAndTimes) {
  Harness h;
  auto d = fresh_dir("extract-tar");
  craft_tar(d / "site.tar.xz", Json::array({
                                   {{"name", "site/"}, {"type", "dir"}},
                                   {{"name", "./site/run"}, {"data", "#!"}, {"mode", 04755}, {"mtime", 1700000000}},
                                   {{"name", "/site/shared"}, {"type", "dir"}, {"mode", 01777}},
                                   {{"name", "site/hard"}, {"type", "hardlink"}, {"link", "site/run"}},
                               }));
  ASSERT_EQ(h.ok("archive_extract", extract_args(d / "site.tar.xz")), (d / "site").string());
  // 04755 is restored as 0755 and 01777 as 0777. The hard link "site/hard" makes a link count of 2
  // on "site/run". The names "./site/run" and "/site/shared" both end up under `site`.
  struct stat st {};
  ASSERT_EQ(::stat((d / "site/run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::stat((d / "site/shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
}

// Members that would write outside the destination: skipped, or the whole
// extraction refused; either way nothing lands outside and no temporary
// folder stays.
TEST(ArchiveExtract, MembersNeverLeaveTheDestination) {
  Harness h;
  auto d = fresh_dir("extract-slip");
  auto outside = d / "outside";
  stdfs::create_directories(outside);
  put(outside / "target.txt", "mine");
  auto abs = (outside / "abs.txt").string();
  struct Case {
    const char* what;
    Json members;
    bool zip;
    bool fails;
  };
  Json ok = {{"name", "ok.txt"}, {"data", "ok"}};
  // Each case pairs a member that points outside with "ok.txt". Most cases expect success with the
  // bad member dropped. Only the tar case that writes through a link it has just unpacked expects
  // the whole extraction to fail.
  std::vector<Case> cases = {
      {"zip parent", Json::array({{{"name", "../evil.txt"}, {"data", "x"}}, ok}), true, false},
      {"zip absolute", Json::array({{{"name", abs}, {"data", "x"}}, ok}), true, false},
      {"zip climbing", Json::array({{{"name", "a/../../evil.txt"}, {"data", "x"}}, ok}), true, false},
      {"zip NUL", Json::array({{{"name", std::string("nul\0x", 5)}, {"data", "x"}}, ok}), true, false},
      {"zip link then through it",
       Json::array({{{"name", "ln"}, {"symlink", outside.string()}}, {{"name", "ln/evil.txt"}, {"data", "x"}}, ok}),
       true, false},
      {"zip dash name", Json::array({{{"name", "-rf"}, {"data", "x"}}, ok}), true, false},
      {"tar parent", Json::array({{{"name", "../evil.txt"}, {"data", "x"}}, ok}), false, false},
      {"tar absolute", Json::array({{{"name", abs}, {"data", "x"}}, ok}), false, false},
      {"tar climbing", Json::array({{{"name", "a/../../evil.txt"}, {"data", "x"}}, ok}), false, false},
      {"tar link then through it",
       Json::array({{{"name", "ln"}, {"type", "symlink"}, {"link", outside.string()}},
                    {{"name", "ln/evil.txt"}, {"data", "x"}}, ok}),
       false, true},
      {"tar hard link outside",
       Json::array({{{"name", "hl"}, {"type", "hardlink"}, {"link", (outside / "target.txt").string()}}, ok}), false,
       false},
      {"tar hard link climbing",
       Json::array({{{"name", "hl"}, {"type", "hardlink"}, {"link", "../outside/target.txt"}}, ok}), false, false},
      {"tar dash name", Json::array({{{"name", "-rf"}, {"data", "x"}}, ok}), false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own destination, so the checks of that folder see only this case.
    auto dest = d / ("dest" + std::to_string(++n));
    stdfs::create_directories(dest);
    auto file = dest / (std::string("in") + (c.zip ? ".zip" : ".tar"));
    if (c.zip) craft_zip(file, c.members);
    else craft_tar(file, c.members);
    auto o = h.call("archive_extract", extract_args(file));
    EXPECT_EQ(o.ok, !c.fails) << o.error << o.json;
    if (o.ok) {
      // The skipped members leave ok.txt alone at the top, or beside others.
      stdfs::path made = Json::parse(o.json).get<std::string>();
      // With the bad member dropped, the result is either "ok.txt" itself, when it is the only
      // member left, or a folder that holds it.
      EXPECT_EQ(slurp(made.filename() == "ok.txt" ? made : made / "ok.txt"), "ok");
    } else {
      EXPECT_FALSE(o.error.empty());
      // A refusal must not reveal the path of the temporary folder.
      EXPECT_EQ(o.error.find(".tarnel-decompression"), std::string::npos) << o.error;
    }
    // After every case, the folder outside must still hold only its own file, with its content
    // unchanged.
    EXPECT_EQ(names_in(outside), (std::set<std::string>{"target.txt"}));
    EXPECT_EQ(slurp(outside / "target.txt"), "mine");
    EXPECT_FALSE(stdfs::exists(d / "evil.txt"));
    EXPECT_TRUE(no_temporary_folder(dest));
  }
}

TEST(ArchiveExtract, RefusedAndDamagedArchivesLeaveNothing) {
  Harness h;
  auto d = fresh_dir("extract-bad");
  put(d / "src.txt", std::string(5000, 's'));
  // zip -P writes an encrypted entry. zip -Z bzip2 uses compression method 12, which the error
  // message expects to name.
  sh("cd " + q(d) + " && zip -q -P secret locked.zip src.txt && zip -q -Z bzip2 bz.zip src.txt");
  auto e = h.err("archive_extract", extract_args(d / "locked.zip"));
  EXPECT_NE(e.find("chiffrée"), std::string::npos) << e;
  e = h.err("archive_extract", extract_args(d / "bz.zip"));
  EXPECT_NE(e.find("méthode de compression non prise en charge (12)"), std::string::npos) << e;

  // A corrupted deflate stream fails its checksum or its decoding.
  craft_zip(d / "crc.zip", Json::array({{{"name", "data.txt"}, {"data", std::string(4000, 'z')}, {"stored", true}}}));
  std::string bytes = slurp(d / "crc.zip");
  auto at = bytes.find(std::string(100, 'z'));
  bytes[at + 50] = 'y';
  put(d / "crc.zip", bytes);
  EXPECT_EQ(h.err("archive_extract", extract_args(d / "crc.zip")),
            "Archive illisible : somme de contrôle CRC incorrecte");

  // big.tgz holds src.txt and then r.bin. r.bin is removed before extraction, and cutting the file
  // at 30000 bytes breaks the stream inside r.bin's data.
  sh("cd " + q(d) + " && head -c 100000 /dev/urandom > r.bin && tar -czf big.tgz src.txt r.bin && rm r.bin && " +
     "head -c 30000 big.tgz > damaged.tgz");
  EXPECT_EQ(h.err("archive_extract", extract_args(d / "damaged.tgz")), "Archive illisible : données gzip tronquées");
  EXPECT_TRUE(no_temporary_folder(d));
  // The folder must hold exactly the inputs: no partial src.txt, no output folder, no temporary
  // folder.
  EXPECT_EQ(names_in(d), (std::set<std::string>{"src.txt", "locked.zip", "bz.zip", "crc.zip", "big.tgz", "damaged.tgz"}));
}

TEST(ArchiveExtract, TwoAtOnceIntoOneFolder) {
  Harness h;
  auto d = fresh_dir("extract-twice");
  Json members = Json::array();
  // 200 members of 300 bytes make each extraction take long enough that the two requests overlap.
  for (int i = 0; i < 200; ++i) members.push_back({{"name", "f" + std::to_string(i)}, {"data", std::string(300, 'x')}});
  craft_zip(d / "docs.zip", members);
  auto a = h.send("archive_extract", extract_args(d / "docs.zip"));
  auto b = h.send("archive_extract", extract_args(d / "docs.zip"));
  // send() does not wait for the answer; pump_until keeps both requests running until both finish,
  // for up to 60 seconds.
  ASSERT_TRUE(pump_until([&] { return a->done && b->done; }, std::chrono::seconds(60)));
  ASSERT_TRUE(a->ok) << a->error;
  ASSERT_TRUE(b->ok) << b->error;
  std::set<std::string> made{Json::parse(a->json).get<std::string>(), Json::parse(b->json).get<std::string>()};
  // Two concurrent extractions must take different names, with no member lost or merged: each
  // folder holds all 200 files.
  EXPECT_EQ(made, (std::set<std::string>{(d / "docs").string(), (d / "docs 2").string()}));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(d / "docs"), {}), 200);
  EXPECT_EQ(std::distance(stdfs::directory_iterator(d / "docs 2"), {}), 200);
  EXPECT_TRUE(no_temporary_folder(d));
}

TEST(ArchiveExtract, FtpNeedsALocalFolder) {
  Harness h;
  Json a{{"protocol", "ftp"}, {"conn", 1u}, {"label", "Site"}, {"path", "/www/site.zip"}, {"into", nullptr}};
  // FTP can run no command on the server, so the answer tells the user to extract locally.
  EXPECT_EQ(h.err("archive_extract", a),
            "Le FTP ne permet pas de lancer de commande sur le serveur : décompresser sur le Mac");
  a["protocol"] = "smb";
  // An unknown protocol is answered with "Emplacement inconnu".
  EXPECT_EQ(h.err("archive_extract", a), "Emplacement inconnu");
}

}  // namespace
}  // namespace tarnel::test
