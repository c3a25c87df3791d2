// Saves (ftp_write) over a file on pyftpdlib servers with faults: a failed
// save leaves the old bytes, or the whole new ones, or says that the file
// holds part of them or where the old file went; no temporary file stays;
// the file keeps its mode, owner, links and other names; the guard on the
// modification time works as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/kept_copy.hpp"
#include "ftp/file_ops.hpp"
#include "ftp_command_fixture.hpp"

namespace tarnel::test {
namespace {

namespace sfs = std::filesystem;

const std::string kSavedBefore = "the text the user had\n";
constexpr time_t kReadAt = 1700000000;

// 300 KiB of lines, more than the faults let through (64 KiB, the size limit).
std::string text_to_save() {
  std::string s;
  for (int i = 0; s.size() < 300 * 1024; ++i) s += "line " + std::to_string(i) + " of the new text\n";
  return s;
}

void set_file_time(const sfs::path& p, time_t secs) {
  struct utimbuf t{secs, secs};
  ASSERT_EQ(::utime(p.c_str(), &t), 0);
}

std::uint64_t seconds_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return static_cast<std::uint64_t>(st.st_mtime);
}

// The program's own files directly in `folder` (".part" and ".old"), by name.
std::map<std::string, std::string> own_names_in(const sfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".tarnel-")) out[name] = read_file(e.path());
  }
  return out;
}

// The copies of old contents left in the program's store.
std::set<std::string> kept_copies() {
  std::error_code ec;
  if (!sfs::exists(fs::kept_copies_dir(), ec)) return {};
  return names_in(fs::kept_copies_dir());
}

std::string names_of(const std::map<std::string, std::string>& files) {
  std::string out;
  for (const auto& [name, content] : files) out += name + " ";
  return out;
}

std::size_t temporary_stors(const Pyftpd& server, std::size_t from) {
  std::size_t n = 0;
  for (const auto& line : logged(server, from, {"STOR"})) n += line.starts_with("STOR /.tarnel-");
  return n;
}

// A pyftpdlib server with `options`, and a connection to it opened through
// the dispatcher.
struct SaveTarget {
  SaveTarget(Harness& h, const Pyftpd::Options& options, const std::string& client) : h(h), server(options) {
    put_ftp_client(client, server.port(), "aucun");
    conn = ftp_connect_ok(h, client);
  }
  Json write_args(const std::string& path, const std::string& content, Json expected) const {
    return {{"conn", conn}, {"path", path}, {"content", content}, {"encoding", "utf-8"}, {"expectedMtime", expected}};
  }
  // Reads the file as the editor does; answers the time it saw.
  std::uint64_t read(const std::string& path) {
    return h.ok("ftp_read", {{"conn", conn}, {"path", path}})["mtime"].get<std::uint64_t>();
  }
  Harness& h;
  Pyftpd server;
  std::uint32_t conn = 0;
};

// A save over a file the editor read, on servers that refuse a step, drop
// the data, run out of room or lose the connection. After each: the old
// bytes, or the whole new ones, or a text that tells where they are; no
// temporary file but the ones the text names.
TEST(FtpSaveReplace, EveryFailureKeepsTheOldTextOrSaysWhereItIs) {
  enum End {
    Saved,      // the new text, whole
    Kept,       // the old text, and the error of the failed step
    PutBack,    // the old text, put back after the new one found no place
    BothAside,  // the old text and the new one under the names the error gives
    Partial,    // part of the new text, and the error says so
  };
  struct Case {
    const char* what;
    Pyftpd::Options options;
    End end;
    // STOR commands of a temporary name: the first save into a folder stores
    // an empty one first, to learn what a new file gets there.
    std::size_t temporary_stors;
    bool later_save_cleans = false;  // a later save removes the temporary file a cut left
  };
  auto with = [](std::string fault) {
    Pyftpd::Options o;
    o.fault = std::move(fault);
    return o;
  };
  auto rnto_refused_from = [&](std::string from) {
    auto o = with("no-rename-over");
    o.rnto_refused_from = std::move(from);
    return o;
  };
  auto full_disk = Pyftpd::Options{};
  full_disk.fsize = 100000;
  auto cut = [&](std::string fault, int times) {
    auto o = with(std::move(fault));
    o.cut_stors = times;
    return o;
  };
  auto lost_after_aside = with("no-rename-over");
  lost_after_aside.drop_at_rnto_to = ".old";
  const std::vector<Case> cases = {
      {"a server that refuses nothing", {}, Saved, 2},
      {"RNTO refused over an existing name", with("no-rename-over"), Saved, 2},
      {"... and the new file refused its place", rnto_refused_from(".part"), PutBack, 2},
      {"... and the old one could not go back", rnto_refused_from(".part,.old"), BothAside, 2},
      // Not run again on the new connection: the text names both files.
      {"... and the connection lost once the old one went aside", lost_after_aside, BothAside, 2},
      {"renames refused", with("no-rnto"), Saved, 2},
      {"RNFR refused", with("no-rnfr"), Saved, 2},
      {"hidden names refused", with("deny-hidden-stor"), Saved, 1},
      {"data dropped", with("stor-drop"), Kept, 2},
      {"a full disk", full_disk, Kept, 2},
      {"renames refused and data dropped", with("no-rnto,stor-drop"), Kept, 2},
      // Written in place: the old bytes go back on the same connection.
      {"hidden names refused and data dropped", with("deny-hidden-stor,stor-drop"), Kept, 1},
      // The second run removes the first run's temporary file.
      {"the connection cut once", cut("", 1), Saved, 3},
      {"the connection cut twice", cut("", 2), Kept, 3, true},
      {"hidden names refused, the connection cut once", cut("deny-hidden-stor", 1), Saved, 1},
      // ... on a new connection once the runs are over.
      {"hidden names refused, the connection cut twice", cut("deny-hidden-stor", 2), Kept, 1},
  };
  const std::string fresh = text_to_save();
  const std::string tail = " : « /f.txt » sur le serveur ne contient plus qu'une partie du nouveau contenu.";
  Harness h;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SaveTarget t(h, c.options, "save" + std::to_string(++n));
    const auto root = t.server.root();
    write_file(root / "f.txt", kSavedBefore);
    write_file(root / "beside.txt", kSavedBefore);
    set_file_time(root / "f.txt", kReadAt);
    const auto seen = t.read("/f.txt");
    ASSERT_EQ(seen, kReadAt * 1000);
    const auto mark = t.server.commands().size();
    auto outcome = h.call("ftp_write", t.write_args("/f.txt", fresh, seen));
    EXPECT_EQ(temporary_stors(t.server, mark), c.temporary_stors);
    EXPECT_EQ(read_file(root / "beside.txt"), kSavedBefore);
    EXPECT_TRUE(kept_copies().empty());
    auto own = own_names_in(root);
    if (c.end == Saved) {
      ASSERT_TRUE(outcome.ok) << outcome.error;
      EXPECT_EQ(read_file(root / "f.txt"), fresh);
      EXPECT_TRUE(own.empty()) << names_of(own);
      // The new time is the file's; a save that did not see a later change
      // is refused.
      const auto now = Json::parse(outcome.json).get<std::uint64_t>();
      EXPECT_EQ(now, seconds_of(root / "f.txt") * 1000);
      set_file_time(root / "f.txt", static_cast<time_t>(now / 1000) + 100);
      EXPECT_EQ(h.err("ftp_write", t.write_args("/f.txt", "stale\n", now)), "CONFLIT");
      EXPECT_EQ(read_file(root / "f.txt"), fresh);
      continue;
    }
    ASSERT_FALSE(outcome.ok);
    const std::string& error = outcome.error;
    switch (c.end) {
      case Kept:
        EXPECT_EQ(read_file(root / "f.txt"), kSavedBefore) << error;
        EXPECT_EQ(error.find("Remplacement"), std::string::npos) << error;
        EXPECT_FALSE(error.ends_with(tail)) << error;
        break;
      case PutBack:
        EXPECT_EQ(read_file(root / "f.txt"), kSavedBefore);
        EXPECT_EQ(error, "Remplacement impossible, l'ancien fichier est resté en place : Invalid response: "
                         "[550] No renaming there.");
        break;
      case BothAside: {
        EXPECT_FALSE(sfs::exists(root / "f.txt"));
        ASSERT_EQ(own.size(), 2u) << names_of(own);
        // Their names are random: either may come first.
        auto old = own.begin(), part = std::next(own.begin());
        if (old->first.ends_with(".part")) std::swap(old, part);
        ASSERT_TRUE(old->first.ends_with(".old") && part->first.ends_with(".part"));
        EXPECT_EQ(old->second, kSavedBefore);
        EXPECT_EQ(part->second, fresh);
        const std::string told = "Remplacement impossible : l'ancien fichier est resté dans « /" + old->first +
                                 " » et le nouveau dans « /" + part->first + " » (";
        EXPECT_TRUE(error.starts_with(told)) << error;
        continue;
      }
      case Partial: {
        const auto left = read_file(root / "f.txt");
        EXPECT_TRUE(error.ends_with(tail)) << error;
        EXPECT_LT(left.size(), fresh.size());
        EXPECT_TRUE(fresh.starts_with(left));
        break;
      }
      case Saved:
        break;
    }
    if (!c.later_save_cleans) {
      EXPECT_TRUE(own.empty()) << names_of(own);
      continue;
    }
    // A cut in the last run leaves its temporary file: the next save, on a
    // new connection, removes it first.
    EXPECT_EQ(own.size(), 1u);
    h.ok("ftp_write", t.write_args("/f.txt", fresh, nullptr));
    EXPECT_EQ(read_file(root / "f.txt"), fresh);
    EXPECT_TRUE(own_names_in(root).empty());
  }
}

// What a new file would not get is kept: the mode (given to the new file,
// stored in a private folder where a new file would be more open, or the
// file written in place where the server refuses SITE CHMOD), an owner and
// group of another user, a link at the name, a second name of the file (the
// last three written in place).
TEST(FtpSaveReplace, KeepsModeOwnerLinkAndOtherNames) {
  const mode_t umask_now = ::umask(0);
  ::umask(umask_now);
  const mode_t new_file_mode = 0666 & ~umask_now;  // what the server gives a new file
  enum Shape { Plain, OtherOwner, Link, SecondName };
  const struct {
    const char* what;
    mode_t mode;
    Shape shape;
    std::string fault;
    bool in_place;
    std::size_t chmods;  // SITE CHMOD sent
    bool private_folder = false;  // the new file stored in a private folder
  } cases[] = {
      {"the mode a new file gets", new_file_mode, Plain, "", false, 0},
      {"an executable", 0755, Plain, "", false, 1},
      {"a private file", 0600, Plain, "", false, 2, true},
      // The private folder's own mode change is refused.
      {"a mode, SITE CHMOD refused", 0750, Plain, "no-chmod", true, 1},
      // A mode change the server answers and does not make, as its listing
      // shows: the private folder's, the new file's.
      {"a private file, SITE CHMOD not made", 0600, Plain, "ignore-chmod", true, 1},
      {"an executable, SITE CHMOD not made", 0755, Plain, "ignore-chmod", true, 1},
      // Nothing shows the private folder's mode (no MLST, no "." in LIST).
      {"a private file, no MLST", 0600, Plain, "no-mlst", true, 1},
      {"another user's file", 0664, OtherOwner, "", true, 0},
      {"a link to the file", 0640, Link, "", true, 0},
      {"a file with a second name", 0640, SecondName, "", true, 0},
  };
  const std::string fresh = text_to_save();
  Harness h;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.shape == OtherOwner && ::geteuid() != 0) {
      std::cout << "skipped (needs root): " << c.what << "\n";
      continue;
    }
    Pyftpd::Options o;
    o.fault = c.fault;
    SaveTarget t(h, o, "keep" + std::to_string(++n));
    const auto root = t.server.root();
    // The file the save writes, and the name it is saved under.
    const auto file = root / (c.shape == Link ? "real.txt" : "f.txt");
    write_file(file, kSavedBefore);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    if (c.shape == OtherOwner) {
      ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
    }
    if (c.shape == Link) sfs::create_symlink("real.txt", root / "f.txt");
    if (c.shape == SecondName) sfs::create_hard_link(file, root / "twin.txt");
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    const auto mark = t.server.commands().size();
    h.ok("ftp_write", t.write_args("/f.txt", fresh, nullptr));
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(read_file(file), fresh);
    EXPECT_EQ(after.st_mode & 07777, c.mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    if (c.shape == Link) {
      EXPECT_TRUE(sfs::is_symlink(root / "f.txt"));
    }
    if (c.shape == SecondName) {
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(read_file(root / "twin.txt"), fresh);
    }
    EXPECT_EQ(logged(t.server, mark, {"SITE"}).size(), c.chmods);
    const auto stors = logged(t.server, mark, {"STOR"});
    ASSERT_FALSE(stors.empty());
    if (c.in_place) {
      EXPECT_EQ(stors.back(), "STOR /f.txt");
    } else {
      // The empty file that tells what a new file gets, then the new one.
      EXPECT_EQ(stors.size(), 2u);
      EXPECT_TRUE(stors.back().starts_with("STOR /.tarnel-")) << stors.back();
      EXPECT_EQ(stors.back().find(".dir/.tarnel-") != std::string::npos, c.private_folder) << stors.back();
    }
    EXPECT_TRUE(own_names_in(root).empty()) << names_of(own_names_in(root));
    EXPECT_TRUE(kept_copies().empty());
  }
}

// vsftpd lists dot files only with "-a", gives owners as numbers, refuses
// SITE CHMOD to anonymous users and lets them read only files everyone may
// read: a file with the mode a new file gets is replaced through a
// temporary file; one with a wider mode is written in place, its old bytes
// copied aside first; one others may not read, which a new file would let
// them read, cannot be copied aside and is not written at all. Each keeps
// its mode.
TEST(FtpSaveReplace, ModesOnVsftpd) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd server(true);
  const auto pub = server.root() / "pub";
  enum Way { Temporary, InPlace, Refused };
  const struct {
    const char* name;
    mode_t mode;
    Way way;
  } cases[] = {{"same.txt", 0644, Temporary}, {"shared.txt", 0664, InPlace}, {"private.txt", 0640, Refused}};
  for (const auto& c : cases) {
    write_file(pub / c.name, kSavedBefore);
    ASSERT_EQ(::chmod((pub / c.name).c_str(), c.mode), 0);
  }
  Vsftpd::chown_to_ftp(pub);
  auto session = session_for(server.settings());
  const std::string fresh = text_to_save();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto logged_before = server.log().size();
    const std::string remote = std::string("/pub/") + c.name;
    if (c.way == Refused) {
      try {
        ftp::ftp_write(*session, remote, fresh, std::nullopt);
        ADD_FAILURE() << "written without a copy of its old bytes";
      } catch (const CommandError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "L'ancien contenu n'a pas pu être mis de côté avant d'écrire le fichier sur place : "))
            << e.what();
      }
      EXPECT_EQ(read_file(pub / c.name), kSavedBefore);
    } else {
      ftp::ftp_write(*session, remote, fresh, std::nullopt);
      EXPECT_EQ(read_file(pub / c.name), fresh);
    }
    struct stat st {};
    ASSERT_EQ(::stat((pub / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    const auto log = server.log().substr(logged_before);
    EXPECT_EQ(log.find("\"STOR " + remote + "\"") != std::string::npos, c.way == InPlace) << log;
    EXPECT_TRUE(own_names_in(pub).empty()) << names_of(own_names_in(pub));
    EXPECT_TRUE(kept_copies().empty());
  }
}

// A server that refuses to rename over a file and to remove the old file
// set aside: the save that leaves it says where it stays; the next saves try
// to remove it again and set no other file aside meanwhile (written in
// place), so three saves leave one old file, not three.
TEST(FtpSaveReplace, AnOldFileTheServerKeepsIsToldAndNotPiledUp) {
  Harness h;
  Pyftpd::Options o;
  o.fault = "no-rename-over,no-dele-old";
  SaveTarget t(h, o, "kept-aside");
  const auto root = t.server.root();
  write_file(root / "f.txt", kSavedBefore);
  const auto mark = t.server.commands().size();
  std::vector<Json> answers;
  for (const char* text : {"first\n", "second\n", "third\n"}) {
    answers.push_back(h.ok("ftp_write", t.write_args("/f.txt", text, nullptr)));
    EXPECT_EQ(read_file(root / "f.txt"), text);
  }
  auto own = own_names_in(root);
  ASSERT_EQ(own.size(), 1u) << names_of(own);
  const std::string aside = "/" + own.begin()->first;
  EXPECT_TRUE(aside.ends_with(".old")) << aside;
  EXPECT_EQ(own.begin()->second, kSavedBefore);
  ASSERT_TRUE(answers[0].is_object()) << answers[0].dump();
  EXPECT_EQ(answers[0]["note"], "L'ancien fichier mis de côté n'a pas pu être supprimé du serveur : il reste dans « " +
                                    aside + " » (Invalid response: [550] No deleting that.).");
  EXPECT_GT(answers[0]["mtime"].get<std::uint64_t>(), 0u);
  for (std::size_t i = 1; i < answers.size(); ++i) EXPECT_TRUE(answers[i].is_number()) << answers[i].dump();
  // Tried again at each later save.
  const auto deletes = logged(t.server, mark, {"DELE"});
  EXPECT_EQ(std::count(deletes.begin(), deletes.end(), "DELE " + aside), 3) << ::testing::PrintToString(deletes);
  EXPECT_EQ(logged(t.server, mark, {"STOR"}).back(), "STOR /f.txt");
  EXPECT_TRUE(kept_copies().empty());
}

// A save never lists its folder, the first of a connection included; the
// file itself is looked at (LIST of its path).
TEST(FtpSaveReplace, SavesListNoFolder) {
  Harness h;
  SaveTarget t(h, {}, "no-listing");
  const auto big = t.server.root() / "big";
  for (int i = 0; i < 500; ++i) write_file(big / ("n" + std::to_string(i) + ".txt"), "x");
  for (const char* name : {"public.txt", "private.txt"}) write_file(big / name, kSavedBefore);
  ASSERT_EQ(::chmod((big / "private.txt").c_str(), 0600), 0);
  const auto mark = t.server.commands().size();
  for (const char* name : {"public.txt", "private.txt", "public.txt"}) {
    h.ok("ftp_write", t.write_args(std::string("/big/") + name, "saved\n", nullptr));
  }
  for (const auto& line : logged(t.server, mark, {"MLSD", "LIST", "NLST"})) {
    EXPECT_TRUE(line.ends_with(".txt") || line.ends_with(".part")) << line;
  }
  EXPECT_EQ(read_file(big / "private.txt"), "saved\n");
}

// What copies killed long ago left goes with the page's listing of their
// folder: temporary files and private folders older than a day. Younger
// ones (a copy may still be filling them), old files set aside and
// look-alike names stay. A private folder is judged by the files in it,
// whose times MDTM gives where the listing has none.
TEST(FtpSaveReplace, LeftoversGoWithTheListing) {
  Harness h;
  for (bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST");
    Pyftpd::Options o;
    o.no_mlsd = !mlsd;
    SaveTarget t(h, o, mlsd ? "sweep-mlsd" : "sweep-list");
    const auto root = t.server.root();
    const time_t long_ago = ::time(nullptr) - 3 * 24 * 3600;
    for (const char* name : {".tarnel-aaaaaaaaaa.part", ".tarnel-bbbbbbbbbb.part", ".tarnel-cccccccccc.old",
                             ".tarnel-x.part", "page.php"}) {
      write_file(root / name, "left");
    }
    write_file(root / ".tarnel-dddddddddd.dir" / ".tarnel-eeeeeeeeee.part", "left");
    for (const char* name : {".tarnel-aaaaaaaaaa.part", ".tarnel-cccccccccc.old", ".tarnel-x.part",
                             ".tarnel-dddddddddd.dir/.tarnel-eeeeeeeeee.part", ".tarnel-dddddddddd.dir"}) {
      set_file_time(root / name, long_ago);
    }
    auto listed = h.ok("ftp_list", {{"conn", t.conn}, {"path", "/"}});
    std::set<std::string> shown;
    for (const auto& e : listed) shown.insert(e["name"].get<std::string>());
    EXPECT_EQ(shown, (std::set<std::string>{".tarnel-cccccccccc.old", ".tarnel-x.part", "page.php"}));
    EXPECT_EQ(names_in(root), (std::set<std::string>{".tarnel-bbbbbbbbbb.part", ".tarnel-cccccccccc.old",
                                                     ".tarnel-x.part", "page.php"}));
  }
}

}  // namespace
}  // namespace tarnel::test
