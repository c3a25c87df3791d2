// The file commands over SFTP against OpenSSH's sshd (a real file system) and
// the asyncssh server (attributes left out, request log, hostile names).
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "lib/app.hpp"
#include "sftp/remote_api.hpp"
#include "sftp/remote_exec.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftps.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// Fixture that gives each test its own sshd, profile and harness. The members are built in
// declaration order, so `d` and `h` exist before SetUp connects with a key, and `conn` stays 0
// until then.
class OnSshd : public ::testing::Test {
 protected:
  void SetUp() override { conn = connect_key(h, "k", d.port(), d.user()); }
  std::string at(const std::string& rel) const { return (d.root() / rel).string(); }
  Json args(const std::string& rel) const { return conn_path(conn, at(rel)); }
  Sshd d;
  Profile prof;
  Harness h;
  std::uint32_t conn = 0;
};

// Appends "/" to folder names so that one string carries both the name and the kind: a folder
// "dir" becomes "dir/" and a file "b.txt" stays as it is.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e["name"].get<std::string>() + (e["is_dir"].get<bool>() ? "/" : ""));
  return out;
}

TEST_F(OnSshd, ListingOrderLinksAndPaths) {
  sfs::create_directories(d.root() / "dir");
  sfs::create_directories(d.root() / "Zdir");
  for (const char* f : {"b.txt", "A.txt", "a.txt", ".DS_Store", "x.DS_Store", ".ds_store"}) write_file(d.root() / f, "x");
  sfs::create_directory_symlink(d.root() / "dir", d.root() / "ldir");
  sfs::create_symlink(d.root() / "b.txt", d.root() / "lfile");
  sfs::create_symlink(d.root() / "nowhere", d.root() / "dangle");
  auto list = h.ok("sftp_list", args(""));
  auto names = names_of(list);
  // Folders first; then lower-case byte order; equal names keep the server's order.
  ASSERT_EQ(names.size(), 10u);
  // ldir, a link to a folder, sorts among the folders. Zdir comes after ldir because it compares
  // as "zdir".
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 3),
            (std::vector<std::string>{"dir/", "ldir/", "Zdir/"}));
  // ".ds_store" leads the files because '.' (0x2E) sorts before every letter.
  EXPECT_EQ(names[3], ".ds_store");
  // "A.txt" and "a.txt" are equal once lowered, so either order is accepted: they keep the
  // server's order.
  EXPECT_TRUE((names[4] == "A.txt" && names[5] == "a.txt") || (names[4] == "a.txt" && names[5] == "A.txt"));
  EXPECT_EQ(std::vector<std::string>(names.begin() + 6, names.end()),
            (std::vector<std::string>{"b.txt", "dangle", "lfile", "x.DS_Store"}));
  // Each entry's path is the asked folder joined with the name.
  EXPECT_EQ(list[0]["path"], at("dir"));
  // A trailing slash on the asked path gives the same listing, paths included.
  EXPECT_EQ(h.ok("sftp_list", conn_path(conn, d.root().string() + "/")), list);
  // At the root the path is "/" plus the name, with no doubled slash.
  for (const auto& e : h.ok("sftp_list", conn_path(conn, "/"))) {
    EXPECT_EQ(e["path"].get<std::string>(), "/" + e["name"].get<std::string>());
  }
  sfs::create_directories(d.root() / "empty");
  EXPECT_EQ(h.ok("sftp_list", args("empty")), Json::array());
  // Listing a regular file is an error, not an empty list.
  EXPECT_FALSE(h.err("sftp_list", args("b.txt")).empty());
}

TEST_F(OnSshd, ThousandsOfEntriesComeInTheFolderOrderWithTheirAttributes) {
  // Many READDIRs are in flight: the names come as the folder itself gives
  // them (what `ls -f` shows), each with its own attributes.
  sfs::create_directories(d.root() / "many");
  for (int i = 0; i < 3000; ++i) {
    // Name lengths (0 to 39 extra 'n's) and sizes (0 to 96 bytes) vary with i, so a mix-up between
    // entries shows in their attributes.
    write_file(d.root() / "many" / ("f" + std::to_string(i) + std::string(i % 40, 'n')), std::string(i % 97, 'x'));
  }
  for (int i = 0; i < 50; ++i) sfs::create_directory(d.root() / "many" / ("d" + std::to_string(i)));
  for (int i = 0; i < 50; ++i) sfs::create_symlink("f" + std::to_string(i), d.root() / "many" / ("l" + std::to_string(i)));
  struct Local {
    std::string name;
    struct stat st;
  };
  std::vector<Local> expected;
  // The local readdir order, "." and ".." included, is the order the server's raw listing must
  // match.
  DIR* dir = opendir(at("many").c_str());
  ASSERT_NE(dir, nullptr);
  while (auto* e = readdir(dir)) {
    Local l{e->d_name, {}};
    // lstat, so a link is compared with its own attributes and not its target's.
    ASSERT_EQ(lstat((at("many") + "/" + l.name).c_str(), &l.st), 0) << l.name;
    expected.push_back(std::move(l));
  }
  closedir(dir);
  // The raw read_dir keeps "." and "..", unlike the command checked below.
  auto items = sftp::with_sftp_session(h.app, h.app.state<Sftps>(), conn, [&](const std::shared_ptr<sftp::SftpLink>& l) {
    return l->sftp->read_dir(at("many"));
  });
  ASSERT_EQ(items.size(), expected.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& a = items[i].attrs;
    const auto& st = expected[i].st;
    ASSERT_EQ(items[i].name, expected[i].name) << "at " << i;
    EXPECT_EQ(a.size, std::uint64_t(st.st_size)) << items[i].name;
    // Permissions are compared with the whole st_mode, so the file-type bits must match too.
    EXPECT_EQ(a.permissions, std::uint32_t(st.st_mode)) << items[i].name;
    EXPECT_EQ(a.uid, std::uint32_t(st.st_uid)) << items[i].name;
    EXPECT_EQ(a.gid, std::uint32_t(st.st_gid)) << items[i].name;
    EXPECT_EQ(a.mtime, std::uint32_t(st.st_mtime)) << items[i].name;
    // Reading a folder may move its access time.
    if (!S_ISDIR(st.st_mode)) {
      EXPECT_EQ(a.atime, std::uint32_t(st.st_atime)) << items[i].name;
    }
  }
  // The command lists the same entries (without "." and ".."), links to
  // folders among the folders.
  auto list = h.ok("sftp_list", args("many"));
  // The command drops exactly the two entries "." and "..".
  EXPECT_EQ(list.size(), expected.size() - 2);
  std::size_t dirs = 0;
  for (const auto& e : list) dirs += e["is_dir"].get<bool>();
  // The 50 links point at files, so only the 50 "d" folders count as folders.
  EXPECT_EQ(dirs, 50u);
}

TEST_F(OnSshd, ReadLimitsBinaryTestAndDecoding) {
  // 20 MiB: a file of exactly this size is read, and one byte more is refused with its size.
  const std::uint64_t limit = 20971520;
  write_file(d.root() / "exact.txt", std::string(limit, 'a'));
  write_file(d.root() / "over.txt", std::string(limit + 1, 'a'));
  auto exact = h.ok("sftp_read", args("exact.txt"));
  EXPECT_EQ(exact["content"].get<std::string>().size(), limit);
  EXPECT_EQ(h.err("sftp_read", args("over.txt")), "TROP_GROS:20971521");
  std::string bin(9000, 'a');
  // A NUL at offset 7999 marks the file as binary.
  bin[7999] = '\0';
  write_file(d.root() / "nul7999", bin);
  EXPECT_EQ(h.err("sftp_read", args("nul7999")), "Fichier binaire : ouverture refusée.");
  bin[7999] = 'a';
  // A NUL at offset 8000 does not, so only the first 8000 bytes are tested.
  bin[8000] = '\0';
  // A lone 0xE9 is not valid UTF-8, so the text is decoded as Latin-1 and é comes back as C3 A9.
  bin[10] = '\xE9';
  write_file(d.root() / "nul8000", bin);
  auto r = h.ok("sftp_read", args("nul8000"));
  EXPECT_EQ(r["encoding"], "latin-1");
  EXPECT_EQ(r["content"].get<std::string>().substr(10, 2), "\xC3\xA9");
  write_file(d.root() / "empty", "");
  struct stat st {};
  ::stat((d.root() / "empty").c_str(), &st);
  auto e = h.ok("sftp_read", args("empty"));
  // An empty file reads as UTF-8 with its mtime in milliseconds, that is seconds × 1000.
  EXPECT_EQ(e.dump(), R"({"content":"","encoding":"utf-8","mtime":)" + std::to_string(st.st_mtime * 1000ull) + "}");
  write_file(d.root() / "utf8", "h\xC3\xA9llo");
  EXPECT_EQ(h.ok("sftp_read", args("utf8"))["encoding"], "utf-8");
  EXPECT_EQ(h.err("sftp_read", args("missing")).rfind("No such file: ", 0), 0u);
}

TEST_F(OnSshd, HeadAndTailWindows) {
  const std::size_t mib = 1048576;
  std::string lines;
  // Numbered lines up to 3 MiB, cut there, with the last byte forced to a line feed.
  for (int i = 0; lines.size() < 3 * mib; ++i) lines += "ligne " + std::to_string(i) + "\n";
  lines.resize(3 * mib);
  lines.back() = '\n';
  write_file(d.root() / "big.log", lines);
  Json a = args("big.log");
  a["fin"] = false;
  auto head = h.ok("sftp_read_part", a);
  auto head_text = head["content"].get<std::string>();
  std::string first = lines.substr(0, mib);
  // The head is the first MiB cut back to just after its last line feed, so no partial line is
  // shown.
  EXPECT_EQ(head_text, first.substr(0, first.rfind('\n') + 1));
  // The size answered is the whole file's, not the window's.
  EXPECT_EQ(head["size"], 3 * mib);
  EXPECT_EQ(head["fin"], false);
  a["fin"] = true;
  auto tail = h.ok("sftp_read_part", a);
  std::string last = lines.substr(2 * mib);
  // The tail is the last MiB (from offset 2 MiB) after its first line feed, so the partial line at
  // its start is dropped.
  EXPECT_EQ(tail["content"].get<std::string>(), last.substr(last.find('\n') + 1));
  EXPECT_EQ(tail["fin"], true);
  // Exactly one window: whole, uncut, either end.
  write_file(d.root() / "one", std::string(mib - 1, 'x') + "\n");
  Json o = args("one");
  o["fin"] = true;
  // A 1 MiB file ending in a line feed fits one window exactly: the tail gives all 1048576 bytes.
  EXPECT_EQ(h.ok("sftp_read_part", o)["content"].get<std::string>().size(), mib);
  // A tail whose only line feed is the last byte is empty.
  write_file(d.root() / "lf", std::string(2 * mib, 'x') + "\n");
  Json l = args("lf");
  l["fin"] = true;
  EXPECT_EQ(h.ok("sftp_read_part", l)["content"], "");
  // No line feed at all: the window as read.
  write_file(d.root() / "nolf", std::string(2 * mib, 'y'));
  Json n = args("nolf");
  n["fin"] = false;
  // With no line feed the head is not cut: the full 1 MiB comes back.
  EXPECT_EQ(h.ok("sftp_read_part", n)["content"].get<std::string>().size(), mib);
}

TEST_F(OnSshd, ReadBytesAndFileInfo) {
  write_file(d.root() / "img.bin", std::string("\x00\x01\xFF", 3));
  auto o = h.call("sftp_read_bytes", args("img.bin"));
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_TRUE(o.is_bytes);
  EXPECT_EQ(o.bytes, (std::vector<std::uint8_t>{0, 1, 255}));
  {
    std::ofstream f(d.root() / "huge.bin");
  }
  // 104857601 bytes is 100 MiB + 1, just over the preview limit. A sparse file keeps the disk use
  // small.
  sfs::resize_file(d.root() / "huge.bin", 104857601);  // sparse
  EXPECT_EQ(h.err("sftp_read_bytes", args("huge.bin")),
            "Fichier trop gros pour l'aperçu (plus de 100 Mo) : ouvrez-le avec une autre application.");

  // Builds file_info arguments whose "conn" may be a number or null, to test both refusals.
  auto info_args = [&](const std::string& rel, Json conn_value) {
    return Json{{"protocol", "sftp"}, {"conn", conn_value}, {"path", at(rel)}};
  };
  write_file(d.root() / "f1234", std::string(1234, 'z'));
  ::chmod((d.root() / "f1234").c_str(), 0644);
  ::chown((d.root() / "f1234").c_str(), 1000, 1000);  // as root only: another user's file
  struct stat st {};
  ::stat((d.root() / "f1234").c_str(), &st);
  auto info = h.ok("file_info", info_args("f1234", conn));
  // For a file: mtime in milliseconds, created null, mode as symbolic and octal, owner as uid:gid,
  // items null.
  std::string want = R"({"is_dir":false,"size":1234,"modified":)" + std::to_string(st.st_mtime * 1000ull) +
                     R"x(,"created":null,"mode":"rw-r--r-- (644)","owner":")x" + std::to_string(st.st_uid) + ":" +
                     std::to_string(st.st_gid) + R"x(","items":null})x";
  EXPECT_EQ(info.dump(), want);
  sfs::create_directories(d.root() / "d3");
  ::chmod((d.root() / "d3").c_str(), 0755);
  for (const char* f : {"a", ".hidden", ".DS_Store"}) write_file(d.root() / "d3" / f, "");
  auto dinfo = h.ok("file_info", info_args("d3", conn));
  EXPECT_EQ(dinfo["is_dir"], true);
  EXPECT_EQ(dinfo["size"], nullptr);
  EXPECT_EQ(dinfo["mode"], "rwxr-xr-x (755)");
  // The item count includes ".hidden" and ".DS_Store": three entries, none left out.
  EXPECT_EQ(dinfo["items"], 3);
  // An unknown connection number and a null one give different texts.
  EXPECT_EQ(h.err("file_info", info_args("f1234", conn + 100)), "Connexion fermée");
  EXPECT_EQ(h.err("file_info", info_args("f1234", nullptr)), "Emplacement inconnu");
  EXPECT_NE(h.err("file_info", info_args("absent", conn)), "");
}

// The write arguments for one command; expectedMtime is null when the save is not guarded.
Json write_args(std::uint32_t conn, const std::string& path, const std::string& content, const std::string& enc,
                std::optional<std::uint64_t> expected) {
  Json a = conn_path(conn, path);
  a["content"] = content;
  a["encoding"] = enc;
  a["expectedMtime"] = expected ? Json(*expected) : Json(nullptr);
  return a;
}

TEST_F(OnSshd, GuardedWrite) {
  write_file(d.root() / "w.txt", "old");
  auto read = h.ok("sftp_read", args("w.txt"));
  auto mtime = read["mtime"].get<std::uint64_t>();
  // Equal time: written, new time answered.
  auto t1 = h.ok("sftp_write", write_args(conn, at("w.txt"), "new", "utf-8", mtime));
  EXPECT_EQ(read_file(d.root() / "w.txt"), "new");
  struct stat st {};
  ::stat((d.root() / "w.txt").c_str(), &st);
  EXPECT_EQ(t1.get<std::uint64_t>(), st.st_mtime * 1000ull);
  // Changed time: CONFLIT, file untouched.
  EXPECT_EQ(h.err("sftp_write", write_args(conn, at("w.txt"), "mine", "utf-8", mtime + 5000)), "CONFLIT");
  EXPECT_EQ(read_file(d.root() / "w.txt"), "new");
  // Missing file with a time: created.
  h.ok("sftp_write", write_args(conn, at("created.txt"), "c", "utf-8", 12345));
  EXPECT_EQ(read_file(d.root() / "created.txt"), "c");
  // No time: overwritten; empty content gives an empty file.
  h.ok("sftp_write", write_args(conn, at("w.txt"), "", "utf-8", std::nullopt));
  EXPECT_EQ(sfs::file_size(d.root() / "w.txt"), 0u);
  // Latin-1: one byte per character; a character above U+00FF is refused before any request.
  h.ok("sftp_write", write_args(conn, at("l1.txt"), "\xC3\xA9t\xC3\xA9", "latin-1", std::nullopt));
  EXPECT_EQ(read_file(d.root() / "l1.txt"), "\xE9t\xE9");
  // "Latin-1" with a capital L is not taken as Latin-1: the bytes are written unchanged.
  h.ok("sftp_write", write_args(conn, at("u8.txt"), "\xC3\xA9", "Latin-1", std::nullopt));
  EXPECT_EQ(read_file(d.root() / "u8.txt"), "\xC3\xA9");
  // The euro sign has no Latin-1 byte. The refusal comes although connection 99 does not exist, so
  // the text is checked before any connection is used.
  EXPECT_EQ(h.err("sftp_write", write_args(99, at("x"), "\xE2\x82\xAC", "latin-1", std::nullopt)),
            "« \xE2\x82\xAC » n'existe pas en Latin-1.");
  // A folder path: the open fails with the server's text.
  sfs::create_directories(d.root() / "adir");
  // Opening a folder for writing fails with the server's own text, which is not empty.
  EXPECT_FALSE(h.err("sftp_write", write_args(conn, at("adir"), "x", "utf-8", std::nullopt)).empty());
}

// A change made on the server in the same second as the read or the save
// that gave the page its time: the time matches, the size tells.
TEST_F(OnSshd, SameSecondChangeOfAnotherSizeIsAConflict) {
  struct Case {
    const char* name;
    bool after_save;          // the time comes from a save (else from a read)
    const char* server_text;  // written on the server in that second (none: untouched)
    bool conflict;
  };
  const Case cases[] = {
      {"save, then longer", true, "theirs, longer", true},
      {"save, then shorter", true, "t", true},
      {"read, then longer", false, "theirs, longer", true},
      {"save, untouched", true, nullptr, false},
      {"read, untouched", false, nullptr, false},
  };
  // One file per case, so no case sees another's changes.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rel = "same" + std::to_string(n++) + ".txt";
    write_file(d.root() / rel, "old!");
    auto t = h.ok("sftp_read", args(rel))["mtime"].get<std::uint64_t>();
    // After a save, the guard becomes the time the save answered.
    if (c.after_save) t = h.ok("sftp_write", write_args(conn, at(rel), "mine", "utf-8", t)).get<std::uint64_t>();
    if (c.server_text) {
      // Right after, within the same second as the time the page holds.
      write_file(d.root() / rel, c.server_text);
      // Both times are set back to the whole second the guard holds, so only the size differs:
      // "old!" and "mine" are 4 bytes, "t" is 1 and "theirs, longer" is 14.
      timespec times[2] = {{static_cast<time_t>(t / 1000), 0}, {static_cast<time_t>(t / 1000), 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (d.root() / rel).c_str(), times, 0), 0);
    }
    if (c.conflict) {
      EXPECT_EQ(h.err("sftp_write", write_args(conn, at(rel), "final", "utf-8", t)), "CONFLIT");
      // On a conflict the server's text stays in place.
      EXPECT_EQ(read_file(d.root() / rel), c.server_text);
    } else {
      // Same second and same size: the save goes through.
      h.ok("sftp_write", write_args(conn, at(rel), "final", "utf-8", t));
      EXPECT_EQ(read_file(d.root() / rel), "final");
    }
  }
}

TEST_F(OnSshd, CreateRenameAndTheirRefusals) {
  write_file(d.root() / "exists", "keep");
  sfs::create_directories(d.root() / "folder");
  // An existing file and an existing folder give the same refusal, and the file keeps its content.
  EXPECT_EQ(h.err("sftp_create_file", args("exists")), "Un élément porte déjà ce nom.");
  EXPECT_EQ(h.err("sftp_create_file", args("folder")), "Un élément porte déjà ce nom.");
  EXPECT_EQ(read_file(d.root() / "exists"), "keep");
  EXPECT_TRUE(h.ok("sftp_create_file", args("new.txt")).is_null());
  EXPECT_EQ(sfs::file_size(d.root() / "new.txt"), 0u);
  // A missing parent folder gives the server's "No such file" text.
  EXPECT_EQ(h.err("sftp_create_file", args("nope/x")).rfind("No such file: ", 0), 0u);
  EXPECT_TRUE(h.ok("sftp_create_dir", args("made")).is_null());
  EXPECT_TRUE(sfs::is_directory(d.root() / "made"));
  // An existing folder is refused by the server ("Failure: ..."), not by the program's own check
  // for an existing name.
  auto again = h.err("sftp_create_dir", args("made"));
  EXPECT_NE(again, "Un élément porte déjà ce nom.");
  EXPECT_EQ(again.rfind("Failure: ", 0), 0u) << again;
  EXPECT_FALSE(h.err("sftp_create_dir", args("nope/x")).empty());

  Json r = Json::object();
  r["conn"] = conn;
  r["from"] = at("new.txt");
  r["to"] = at("exists");
  // Renaming onto an existing file, or onto the same name, gives the program's refusal.
  EXPECT_EQ(h.err("sftp_rename", r), "Un élément porte déjà ce nom.");
  r["to"] = at("new.txt");
  EXPECT_EQ(h.err("sftp_rename", r), "Un élément porte déjà ce nom.");
  r["to"] = at("made/moved.txt");
  // Moving into another folder answers null and puts the file there.
  EXPECT_TRUE(h.ok("sftp_rename", r).is_null());
  EXPECT_TRUE(sfs::exists(d.root() / "made" / "moved.txt"));
  r["from"] = at("missing");
  r["to"] = at("free");
  // A missing source gives the server's "No such file" text.
  EXPECT_EQ(h.err("sftp_rename", r).rfind("No such file: ", 0), 0u);
  // A dangling link counts as free.
  sfs::create_symlink(d.root() / "nowhere", d.root() / "dangling");
  // A dangling link counts as free: the RENAME is sent (and this server
  // refuses to replace the link).
  r["from"] = at("exists");
  r["to"] = at("dangling");
  auto e = h.err("sftp_rename", r);
  EXPECT_EQ(e.rfind("Failure: ", 0), 0u) << e;
}

// The tree under "t" holds hidden entries and a link to a folder outside it.
TEST_F(OnSshd, DeleteFilesLinksAndTrees) {
  sfs::create_directories(d.root() / "t" / "sub" / ".git");
  write_file(d.root() / "t" / "sub" / ".git" / "HEAD", "x");
  write_file(d.root() / "t" / ".env", "x");
  write_file(d.root() / "t" / ".DS_Store", "x");
  sfs::create_directories(d.root() / "keep");
  write_file(d.root() / "keep" / "k", "x");
  sfs::create_directory_symlink(d.root() / "keep", d.root() / "t" / "link");
  sfs::create_directory_symlink(d.root() / "keep", d.root() / "toplink");
  // Deleting a link removes the link itself; symlink_status checks the link, not its target.
  EXPECT_TRUE(h.ok("sftp_delete", args("toplink")).is_null());
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(d.root() / "toplink")));
  EXPECT_TRUE(h.ok("sftp_delete", args("t")).is_null());
  EXPECT_FALSE(sfs::exists(d.root() / "t"));
  // The tree is gone but the file behind its link is kept, so the link was not followed.
  EXPECT_TRUE(sfs::exists(d.root() / "keep" / "k"));
  // A second delete of the same path fails with "No such file".
  EXPECT_EQ(h.err("sftp_delete", args("t")).rfind("No such file: ", 0), 0u);
  write_file(d.root() / "file", "x");
  h.ok("sftp_delete", args("file"));
  EXPECT_FALSE(sfs::exists(d.root() / "file"));
}

TEST(OnAsyncSsh, RemoteCommands) {
  // (OpenSSH's sshd takes seconds per exec on this machine; the asyncssh
  // server runs the same command lines through /bin/sh.)
  AsyncSshd srv({});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto& s = h.app.state<Sftps>();
  // Only stdout comes back; stderr and the exit status of 3 do not make it an error.
  EXPECT_EQ(sftp::sftp_remote_command(h.app, s, conn, "echo hi; echo err >&2; exit 3"), "hi\n");
  EXPECT_EQ(sftp::sftp_remote_command(h.app, s, conn, "echo only-err >&2"), "");
  // 3,000,000 bytes of output come back as at least 2 MiB and less than 300,000 bytes over that.
  auto big = sftp::sftp_remote_command(h.app, s, conn, "head -c 3000000 /dev/zero | tr '\\0' a; echo done >&2");
  EXPECT_GE(big.size(), 2097152u);
  EXPECT_LT(big.size(), 2097152u + 300000u);
  // The lone byte \303 is not valid UTF-8 and becomes U+FFFD (EF BF BD).
  EXPECT_EQ(sftp::sftp_remote_command(h.app, s, conn, "printf 'a\\303'"), "a\xEF\xBF\xBD");
  EXPECT_EQ(sftp::sftp_remote_command(h.app, s, conn, "printf %s " + sftp::shell_quote("l'été $HOME")),
            "l'été $HOME");
  // A quote inside closes the quoted run, adds \' and opens a new one.
  EXPECT_EQ(sftp::shell_quote("it's"), "'it'\\''s'");
  // An unknown connection number throws CommandError.
  EXPECT_THROW(sftp::sftp_remote_command(h.app, s, 4242, "true"), CommandError);
}

// ---- asyncssh: attributes left out, request order, hostile names ----

std::vector<std::string> log_of(AsyncSshd& srv, std::initializer_list<const char*> ops) {
  std::vector<std::string> out;
  // The log is '|'-separated. An item is kept, in log order, when it starts with one of the ops
  // and a space, so "OPEN" does not catch "OPENDIR /x".
  std::stringstream ss(srv.control("log"));
  std::string item;
  while (std::getline(ss, item, '|')) {
    for (const char* op : ops) {
      if (item.rfind(std::string(op) + " ", 0) == 0) out.push_back(item);
    }
  }
  return out;
}

TEST(OnAsyncSsh, DeleteFollowsTheWorkedExampleOrder) {
  AsyncSshd srv({});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto r = srv.root();
  write_file(r / "a" / "f", "");
  write_file(r / "a" / "b" / "g", "");
  write_file(r / "a" / "c" / "h", "");
  sfs::create_directories(r / "a" / "c" / "d");
  // Clearing the log leaves only the requests made by the delete.
  srv.control("clearlog");
  h.ok("sftp_delete", conn_path(conn, "/a"));
  // The server lists names sorted: b, c, f; then d, h.
  auto seen = log_of(srv, {"LSTAT", "OPENDIR", "REMOVE", "RMDIR"});
  // The server's own listing looks at each name with LSTAT: keep ours only.
  std::erase_if(seen, [first = true](const std::string& s) mutable {
    // Keeps the first LSTAT, the delete's own on /a, and drops the later ones.
    bool drop = s.rfind("LSTAT ", 0) == 0 && !first;
    first = false;
    return drop;
  });
  // Files go as they are listed, and subfolders are taken last-listed first: c before b, and d
  // inside c. Folders are then removed in the reverse of their opening order (a, c, d, b), so
  // every child goes before its parent.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"LSTAT /a", "OPENDIR /a", "REMOVE /a/f", "OPENDIR /a/c", "REMOVE /a/c/h",
                                      "OPENDIR /a/c/d", "OPENDIR /a/b", "REMOVE /a/b/g", "RMDIR /a/b",
                                      "RMDIR /a/c/d", "RMDIR /a/c", "RMDIR /a"}));
  EXPECT_FALSE(sfs::exists(r / "a"));
}

TEST(OnAsyncSsh, OversizedReadSendsNoReadAndMissingTimesGiveZero) {
  AsyncSshd srv({"--no-times"});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  {
    std::ofstream f(srv.root() / "big");
  }
  // One byte over 20 MiB.
  sfs::resize_file(srv.root() / "big", 20971521);
  srv.control("clearlog");
  EXPECT_EQ(h.err("sftp_read", conn_path(conn, "/big")), "TROP_GROS:20971521");
  // The size alone refuses the read: neither OPEN nor READ reaches the server.
  EXPECT_TRUE(log_of(srv, {"OPEN", "READ"}).empty());
  write_file(srv.root() / "t.txt", "x");
  // With no times from the server, mtime is 0.
  EXPECT_EQ(h.ok("sftp_read", conn_path(conn, "/t.txt"))["mtime"], 0);
  // A guard of 0 matches the missing time, and the write answers 0.
  EXPECT_EQ(h.ok("sftp_write", write_args(conn, "/t.txt", "y", "utf-8", 0)), 0);
  // A guard of 1000 does not match 0, so the file keeps "y".
  EXPECT_EQ(h.err("sftp_write", write_args(conn, "/t.txt", "z", "utf-8", 1000)), "CONFLIT");
  EXPECT_EQ(read_file(srv.root() / "t.txt"), "y");
}

TEST(OnAsyncSsh, NoSizeAndNoPermissions) {
  AsyncSshd srv({"--no-size", "--no-perms"});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  sfs::create_directories(srv.root() / "sub");
  write_file(srv.root() / "f", std::string(1048576 + 10, 'x'));
  Json a = conn_path(conn, "/f");
  a["fin"] = true;
  auto part = h.ok("sftp_read_part", a);
  EXPECT_EQ(part["size"], nullptr);
  // With no size, the tail reads from offset 0. The 1 MiB window holds no line feed, so it comes
  // back whole.
  EXPECT_EQ(part["content"].get<std::string>().size(), 1048576u);  // from offset 0, no line feed
  // With no permissions, no entry is marked as a folder, not even "sub".
  for (const auto& e : h.ok("sftp_list", conn_path(conn, "/"))) EXPECT_FALSE(e["is_dir"].get<bool>());
}

TEST(OnAsyncSsh, NamesWithSlashesAreNeverJoined) {
  AsyncSshd srv({"--bad-names"});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  write_file(srv.root() / "d" / "ok", "x");
  auto names = names_of(h.ok("sftp_list", conn_path(conn, "/d")));
  // Names holding a slash are left out rather than joined into a path: only "ok" is listed.
  EXPECT_EQ(names, std::vector<std::string>{"ok"});
}

TEST(OnAsyncSsh, WriteCutMidwayIsRetriedWithoutAConflict) {
  AsyncSshd srv({});
  Profile prof;
  // The proxy sits between client and server so that the connection can be cut midway.
  Proxy proxy(srv.port());
  Harness h;
  auto conn = connect_key(h, "a", proxy.port(), "u");
  write_file(srv.root() / "w.bin", "old");
  auto mtime = h.ok("sftp_read", conn_path(conn, "/w.bin"))["mtime"].get<std::uint64_t>();
  std::string content(40 << 20, 'q');
  auto o = start(h, "sftp_write", write_args(conn, "/w.bin", content, "utf-8", mtime));
  // Cut once the first bytes reached the server, in the temporary file the
  // save fills beside the file.
  auto filling = [&] {
    for (const auto& e : sfs::directory_iterator(srv.root())) {
      std::error_code ec;
      if (e.path().filename().string().starts_with(".tarnel-") && e.is_regular_file(ec) &&
          sfs::file_size(e.path(), ec) > 1000000) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(pump_until([&] { return filling() || o->done; }, std::chrono::seconds(20)));
  // The write must still be running when the cut comes, or the cut would test nothing.
  ASSERT_FALSE(o->done);
  proxy.control("cut");
  ASSERT_TRUE(pump_until([&] { return o->done; }, std::chrono::seconds(30)));
  // The retry succeeds without CONFLIT: the cut run only filled the temporary file, so the
  // target's time still matched the guard.
  EXPECT_TRUE(o->ok) << o->error;
  EXPECT_EQ(read_file(srv.root() / "w.bin"), content);
  // Exactly one reconnection, announced by these two statuses.
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
  // The temporary file of the cut run went on the new connection.
  for (const auto& e : sfs::directory_iterator(srv.root())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnel-")) << e.path();
  }
}

}  // namespace

namespace {

// A channel sink that gathers the data. `out` is appended under `m`; status and closed are atomics
// read by the test while it pumps. The bool of on_data is ignored, so every chunk lands in `out`.
class Collect : public sftp::ChannelSink {
 public:
  void on_data(const char* d, std::size_t n, bool) override {
    std::lock_guard l(m);
    out.append(d, n);
  }
  void on_exit_status(int s) override { status = s; }
  void on_closed(const std::string&) override { closed = true; }
  std::mutex m;
  std::string out;
  std::atomic<int> status{-1};
  std::atomic<bool> closed{false};
};

TEST(OnAsyncSsh, ShellAndSessionChannelsForOtherAreas) {
  AsyncSshd srv({});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto& s = h.app.state<Sftps>();
  auto sink = std::make_shared<Collect>();
  auto shell = sftp::open_shell(h.app, s, conn, sink, "xterm-256color", 80, 24);
  ASSERT_TRUE(shell);
  // The shell channel has to close on its own within 10 s.
  EXPECT_TRUE(pump_until([&] { return sink->closed.load(); }, std::chrono::seconds(10)));
  auto exec = std::make_shared<Collect>();
  auto ch = sftp::open_session_channel(h.app, s, conn, exec);
  // The exec request gets its own 5-second deadline.
  ch->request_exec("echo via-channel; exit 4", sftp::after(std::chrono::seconds(5)));
  EXPECT_TRUE(pump_until([&] { return exec->closed.load(); }, std::chrono::seconds(10)));
  EXPECT_EQ(exec->out, "via-channel\n");
  // The exit status 4 arrives through on_exit_status.
  EXPECT_EQ(exec->status.load(), 4);
  write_file(srv.root() / "f.bin", std::string(300000, 'f'));
  // The 300,000-byte file is fetched whole, and file_info reports the same size.
  EXPECT_EQ(sftp::sftp_fetch_bytes(h.app, s, conn, "/f.bin").size(), 300000u);
  EXPECT_EQ(sftp::sftp_file_info(h.app, s, conn, "/f.bin")["size"], 300000);
}

}  // namespace
