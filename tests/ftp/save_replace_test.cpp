// Saves (ftp_write) over a file on pyftpdlib servers with faults: a failed
// save leaves the old bytes, or the whole new ones, or says that the file
// holds part of them or where the old file went; no temporary file stays;
// the file keeps its mode, owner, links and other names; the guard on the
// modification time works as before.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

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
    std::size_t temporary_stors;  // STOR commands of a temporary name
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
      {"a server that refuses nothing", {}, Saved, 1},
      {"RNTO refused over an existing name", with("no-rename-over"), Saved, 1},
      {"... and the new file refused its place", rnto_refused_from(".part"), PutBack, 1},
      {"... and the old one could not go back", rnto_refused_from(".part,.old"), BothAside, 1},
      // Not run again on the new connection: the text names both files.
      {"... and the connection lost once the old one went aside", lost_after_aside, BothAside, 1},
      {"renames refused", with("no-rnto"), Saved, 1},
      {"RNFR refused", with("no-rnfr"), Saved, 1},
      {"hidden names refused", with("deny-hidden-stor"), Saved, 1},
      {"data dropped", with("stor-drop"), Kept, 1},
      {"a full disk", full_disk, Kept, 1},
      {"renames refused and data dropped", with("no-rnto,stor-drop"), Kept, 1},
      {"hidden names refused and data dropped", with("deny-hidden-stor,stor-drop"), Partial, 1},
      // The second run removes the first run's temporary file.
      {"the connection cut once", cut("", 1), Saved, 2},
      {"the connection cut twice", cut("", 2), Kept, 2, true},
      {"hidden names refused, the connection cut once", cut("deny-hidden-stor", 1), Saved, 1},
      {"hidden names refused, the connection cut twice", cut("deny-hidden-stor", 2), Partial, 1},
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
// or the file written in place where the server refuses SITE CHMOD), an
// owner and group of another user, a link at the name, a second name of the
// file (the last three written in place).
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
    bool chmod;  // SITE CHMOD sent
  } cases[] = {
      {"the mode a new file gets", new_file_mode, Plain, "", false, false},
      {"an executable", 0755, Plain, "", false, true},
      {"a private file", 0600, Plain, "", false, true},
      {"a mode, SITE CHMOD refused", 0750, Plain, "no-chmod", true, true},
      {"another user's file", 0664, OtherOwner, "", true, false},
      {"a link to the file", 0640, Link, "", true, false},
      {"a file with a second name", 0640, SecondName, "", true, false},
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
    EXPECT_EQ(logged(t.server, mark, {"SITE"}).size(), c.chmod ? 1u : 0u);
    const auto stors = logged(t.server, mark, {"STOR"});
    ASSERT_FALSE(stors.empty());
    if (c.in_place) {
      EXPECT_EQ(stors.back(), "STOR /f.txt");
    } else {
      EXPECT_EQ(stors.size(), 1u);
      EXPECT_TRUE(stors.back().starts_with("STOR /.tarnel-")) << stors.back();
    }
    EXPECT_TRUE(own_names_in(root).empty()) << names_of(own_names_in(root));
  }
}

// vsftpd lists dot files only with "-a", gives owners as numbers and
// refuses SITE CHMOD to anonymous users: a file with the mode a new file
// gets is replaced through a temporary file, one with another mode is
// written in place, and both keep their mode.
TEST(FtpSaveReplace, ModesOnVsftpd) {
  if (auto why = Vsftpd::unavailable(); !why.empty()) GTEST_SKIP() << why;
  Vsftpd server(true);
  const auto pub = server.root() / "pub";
  const struct {
    const char* name;
    mode_t mode;
    bool in_place;
  } cases[] = {{"same.txt", 0644, false}, {"private.txt", 0640, true}};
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
    ftp::ftp_write(*session, std::string("/pub/") + c.name, fresh, std::nullopt);
    EXPECT_EQ(read_file(pub / c.name), fresh);
    struct stat st {};
    ASSERT_EQ(::stat((pub / c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    const auto log = server.log().substr(logged_before);
    EXPECT_EQ(log.find(std::string("\"STOR /pub/") + c.name + "\"") != std::string::npos, c.in_place) << log;
    EXPECT_TRUE(own_names_in(pub).empty()) << names_of(own_names_in(pub));
  }
}

}  // namespace
}  // namespace tarnel::test
