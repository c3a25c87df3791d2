// The FTP file commands through the dispatcher against pyftpdlib: reads and
// their limits, the guarded write, creation, rename, and the recursive
// delete with the exact commands the server receives.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>

#include "ftp/file_ops.hpp"
#include "ftp_command_fixture.hpp"

namespace tarnel::test {
namespace {

namespace fsys = std::filesystem;

constexpr std::uint64_t MiB = 1048576;

void write_bytes(const fsys::path& p, const std::string& data) {
  fsys::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// A file of `size` bytes: lines of 99 "x" and a line feed.
void write_lines(const fsys::path& p, std::uint64_t size) {
  std::string line(99, 'x');
  line += '\n';
  std::string data;
  data.reserve(size);
  while (data.size() < size) data.append(line, 0, std::min<std::uint64_t>(line.size(), size - data.size()));
  write_bytes(p, data);
}

void set_mtime(const fsys::path& p, time_t secs) {
  struct utimbuf t{secs, secs};
  ASSERT_EQ(utime(p.c_str(), &t), 0);
}

struct Connected {
  explicit Connected(Pyftpd::Options o = {}) : server(o) {
    put_ftp_client("files", server.port(), "aucun");
    conn = ftp_connect_ok(h, "files");
  }
  Json at(const std::string& path) const { return {{"conn", conn}, {"path", path}}; }
  Json write_args(const std::string& path, const std::string& content, Json expected) const {
    return {{"conn", conn}, {"path", path}, {"content", content}, {"encoding", "utf-8"}, {"expectedMtime", expected}};
  }
  Harness h;
  Pyftpd server;
  std::uint32_t conn = 0;
};

// The times and sizes read from MDTM and SIZE replies (the text after the
// code). Times at or before 1970 cannot be told from "unknown": 0.
TEST(FtpReplies, TimesAndSizes) {
  const struct {
    int code;
    const char* text;
    std::uint64_t ms;
  } times[] = {
      {213, "20240101120000", 1704110400000},
      {213, "20240101120000.123", 1704110400000},
      {213, "File time 20240101120000 UTC", 1704110400000},
      {213, "19700101000001", 1000},
      {213, "19700101000000", 0},
      {213, "19691231235959", 0},
      {213, "16010101000000", 0},
      {213, "20240230120000", 0},
      {213, "20240101240000", 0},
      {213, "2024010112000", 0},
      {213, "202401011200001", 0},
      {213, "x20240101120000", 0},
      {213, "20240101120000.", 0},
      {550, "20240101120000", 0},
  };
  for (const auto& k : times) {
    EXPECT_EQ(ftp::mtime_of_reply({k.code, k.text}), k.ms) << k.code << " " << k.text;
  }
  const struct {
    int code;
    const char* text;
    std::optional<std::uint64_t> size;
  } sizes[] = {
      {213, "1234", 1234}, {213, "size 99 ", 99}, {213, "12a", std::nullopt},
      {213, "99999999999999999999999", std::nullopt}, {550, "5", std::nullopt},
  };
  for (const auto& k : sizes) EXPECT_EQ(ftp::size_of_reply({k.code, k.text}), k.size) << k.text;
}

TEST(FtpFileCommands, ReadsWholeFiles) {
  Connected c;
  write_bytes(c.server.root() / "empty.txt", "");
  set_mtime(c.server.root() / "empty.txt", 1700000000);
  auto r = c.h.ok("ftp_read", c.at("/empty.txt"));
  EXPECT_EQ(r["content"], "");
  EXPECT_EQ(r["encoding"], "utf-8");
  EXPECT_EQ(r["mtime"], 1700000000000ull);

  write_bytes(c.server.root() / "dir with space" / "é t.txt", "caf\xe9\n");
  r = c.h.ok("ftp_read", c.at("/dir with space/é t.txt"));
  EXPECT_EQ(r["content"], "café\n");
  EXPECT_EQ(r["encoding"], "latin-1");

  EXPECT_EQ(c.h.err("ftp_read", c.at("/missing.txt")).rfind("Invalid response: [550] ", 0), 0u);
  write_lines(c.server.root() / "big.txt", 30 * MiB);
  auto before = c.server.commands().size();
  EXPECT_EQ(c.h.err("ftp_read", c.at("/big.txt")), "TROP_GROS:" + std::to_string(30 * MiB));
  EXPECT_TRUE(logged(c.server, before, {"RETR"}).empty());  // the size refused it before any transfer
  // The session stays usable.
  EXPECT_EQ(c.h.ok("ftp_read", c.at("/empty.txt"))["content"], "");
}

TEST(FtpFileCommands, LimitsWithoutSize) {
  Connected c(Pyftpd::Options{.no_size = true});
  write_lines(c.server.root() / "big.txt", 30 * MiB);
  EXPECT_EQ(c.h.err("ftp_read", c.at("/big.txt")), "TROP_GROS:");
  fsys::resize_file(c.server.root() / "big.txt", 150 * MiB);
  EXPECT_EQ(c.h.err("ftp_read_bytes", c.at("/big.txt")),
            "Fichier trop gros pour l'aperçu (plus de 100 Mo) : ouvrez-le avec une autre application.");

  write_lines(c.server.root() / "lines.txt", 2 * MiB + 50);
  auto part = c.h.ok("ftp_read_part", {{"conn", c.conn}, {"path", "/lines.txt"}, {"fin", false}});
  EXPECT_EQ(part["size"], Json(nullptr));
  EXPECT_EQ(part["content"].get<std::string>().size(), MiB - MiB % 100);  // cut after the last whole line
  EXPECT_EQ(c.h.err("ftp_read_part", {{"conn", c.conn}, {"path", "/lines.txt"}, {"fin", true}}),
            "Ce serveur FTP ne donne pas la taille des fichiers : seul le début peut s'afficher.");
  // Small files come whole; the session is still usable after the cut reads.
  write_bytes(c.server.root() / "small.txt", "a\nb");
  EXPECT_EQ(c.h.ok("ftp_read_part", {{"conn", c.conn}, {"path", "/small.txt"}, {"fin", false}})["content"], "a\nb");
  auto bytes = c.h.call("ftp_read_bytes", c.at("/small.txt"));
  ASSERT_TRUE(bytes.ok && bytes.is_bytes) << bytes.error;
  EXPECT_EQ(std::string(bytes.bytes.begin(), bytes.bytes.end()), "a\nb");
}

TEST(FtpFileCommands, ReadPartWindows) {
  Connected c;
  const auto root = c.server.root();
  write_lines(root / "exact.txt", MiB);
  write_lines(root / "five.txt", 5 * MiB + 30);  // the tail starts inside a line
  write_bytes(root / "nolf.bin.txt", std::string(2 * MiB, 'y'));
  write_bytes(root / "empty.txt", "");
  struct Case {
    const char* path;
    bool fin;
    std::uint64_t length;
    const char* rest;  // the REST command sent, or empty
  };
  const Case cases[] = {
      {"/exact.txt", true, MiB, ""},
      {"/five.txt", true, MiB - 66, "REST 4194334"},
      {"/five.txt", false, MiB - MiB % 100, ""},
      {"/nolf.bin.txt", false, MiB, ""},
      {"/nolf.bin.txt", true, MiB, "REST 1048576"},
      {"/empty.txt", true, 0, ""},
      {"/empty.txt", false, 0, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.path) + (k.fin ? " fin" : " start"));
    auto before = c.server.commands().size();
    auto part = c.h.ok("ftp_read_part", {{"conn", c.conn}, {"path", k.path}, {"fin", k.fin}});
    EXPECT_EQ(part["content"].get<std::string>().size(), k.length);
    EXPECT_EQ(part["fin"], k.fin);
    EXPECT_EQ(part["size"], fsys::file_size(root / std::string(k.path).substr(1)));
    auto rest = logged(c.server, before, {"REST"});
    EXPECT_EQ(rest.empty() ? "" : rest[0], std::string(k.rest));
  }
}

TEST(FtpFileCommands, GuardedWrites) {
  Connected c;
  const auto file = c.server.root() / "page.php";
  write_bytes(file, "v1\n");
  set_mtime(file, 1700000000);
  auto read = c.h.ok("ftp_read", c.at("/page.php"));
  auto mtime = read["mtime"].get<std::uint64_t>();
  ASSERT_EQ(mtime, 1700000000000ull);

  // Changed outside with another time: refused, no STOR sent.
  write_bytes(file, "outside\n");
  set_mtime(file, 1700000100);
  auto before = c.server.commands().size();
  EXPECT_EQ(c.h.err("ftp_write", c.write_args("/page.php", "mine\n", mtime)), "CONFLIT");
  EXPECT_TRUE(logged(c.server, before, {"STOR"}).empty());
  // Changed outside within the same second, with another size: refused too.
  set_mtime(file, 1700000000);
  EXPECT_EQ(c.h.err("ftp_write", c.write_args("/page.php", "mine\n", mtime)), "CONFLIT");
  // Unchanged: written, and the new time answered.
  write_bytes(file, "v1\n");
  set_mtime(file, 1700000000);
  auto now = c.h.ok("ftp_write", c.write_args("/page.php", "v2\n", mtime)).get<std::uint64_t>();
  EXPECT_GT(now, mtime);
  EXPECT_EQ(read_file(file), "v2\n");
  // Saved again in the same second with the time it answered: no conflict.
  EXPECT_GE(c.h.ok("ftp_write", c.write_args("/page.php", "v3\n", now)).get<std::uint64_t>(), now);

  // Deleted meanwhile: created anew.
  fsys::remove(file);
  c.h.ok("ftp_write", c.write_args("/page.php", "back\n", mtime));
  EXPECT_EQ(read_file(file), "back\n");
  // An expected time far in the future or 0 is a conflict only when the
  // server gives a time.
  EXPECT_EQ(c.h.err("ftp_write", c.write_args("/page.php", "x", 0u)), "CONFLIT");
  EXPECT_EQ(c.h.err("ftp_write", c.write_args("/page.php", "x", 4102444800000ull)), "CONFLIT");

  // No expected time: no MDTM before the STOR (of a temporary name,
  // renamed over the file).
  before = c.server.commands().size();
  c.h.ok("ftp_write", c.write_args("/new file.txt", "n\n", nullptr));
  auto sent = logged(c.server, before, {"MDTM", "STOR"});
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].starts_with("STOR /.tarnel-")) << sent[0];
  EXPECT_EQ(read_file(c.server.root() / "new file.txt"), "n\n");
}

TEST(FtpFileCommands, WritesWithoutMdtmNeverConflict) {
  Connected c(Pyftpd::Options{.no_mdtm = true});
  write_bytes(c.server.root() / "a.txt", "old\n");
  auto read = c.h.ok("ftp_read", c.at("/a.txt"));
  EXPECT_EQ(read["mtime"], 0);
  EXPECT_EQ(c.h.ok("ftp_write", c.write_args("/a.txt", "new\n", 0u)), 0);
  EXPECT_EQ(c.h.ok("ftp_write", c.write_args("/a.txt", "newer\n", 1700000000000ull)), 0);
  EXPECT_EQ(read_file(c.server.root() / "a.txt"), "newer\n");
}

// The server closes the connection when a transfer starts: the transfer runs
// again after one reconnection; dropped twice in a row, the second failure is
// the answer, nothing is stored, and the next command reconnects.
TEST(FtpFileCommands, ServerClosingDuringTransfers) {
  const struct {
    int drops;
    bool write;
  } cases[] = {{1, false}, {1, true}, {2, false}, {2, true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.drops) + (k.write ? " STOR" : " RETR"));
    Connected c(Pyftpd::Options{.drop_transfers = k.drops});
    const auto root = c.server.root();
    write_bytes(root / "a.txt", "whole\n");
    auto outcome = k.write ? c.h.call("ftp_write", c.write_args("/b.txt", "written\n", nullptr))
                           : c.h.call("ftp_read", c.at("/a.txt"));
    EXPECT_EQ(logged(c.server, 0, {"USER"}).size(), 2u);
    if (k.drops == 1) {
      ASSERT_TRUE(outcome.ok) << outcome.error;
      if (k.write) EXPECT_EQ(read_file(root / "b.txt"), "written\n");
      else EXPECT_EQ(Json::parse(outcome.json)["content"], "whole\n");
    } else {
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.error, "Connection error: le serveur a fermé la connexion");
      EXPECT_FALSE(fsys::exists(root / "b.txt"));
      EXPECT_EQ(c.h.ok("ftp_read", c.at("/a.txt"))["content"], "whole\n");
    }
  }
}

// The server dropped the idle connection while the file was changed: the
// guard still sees the change.
TEST(FtpFileCommands, GuardAfterTheServerDroppedTheConnection) {
  Connected c(Pyftpd::Options{.idle_timeout = 1});
  const auto file = c.server.root() / "page.php";
  write_bytes(file, "v1\n");
  set_mtime(file, 1700000000);
  auto mtime = c.h.ok("ftp_read", c.at("/page.php"))["mtime"].get<std::uint64_t>();
  ASSERT_EQ(c.server.next_event(), "idle-closed");
  write_bytes(file, "outside\n");
  set_mtime(file, 1700000100);
  EXPECT_EQ(c.h.err("ftp_write", c.write_args("/page.php", "mine\n", mtime)), "CONFLIT");
  EXPECT_EQ(read_file(file), "outside\n");
}

TEST(FtpFileCommands, CreateAndRename) {
  Connected c;
  const auto root = c.server.root();
  write_bytes(root / "www" / "index.php", "i");
  write_bytes(root / "www" / "taken.txt", "t");
  c.h.ok("ftp_create_file", c.at("/www/new file.txt"));
  EXPECT_TRUE(fsys::exists(root / "www" / "new file.txt"));
  EXPECT_EQ(c.h.err("ftp_create_file", c.at("/www/index.php")), "Un élément porte déjà ce nom.");
  c.h.ok("ftp_create_dir", c.at("/www/sub"));
  EXPECT_TRUE(fsys::is_directory(root / "www" / "sub"));
  EXPECT_EQ(c.h.err("ftp_create_dir", c.at("/www/sub")).rfind("Invalid response: [550] ", 0), 0u);

  auto before = c.server.commands().size();
  EXPECT_EQ(c.h.err("ftp_rename", {{"conn", c.conn}, {"from", "/www/index.php"}, {"to", "/www/taken.txt"}}),
            "Un élément porte déjà ce nom.");
  EXPECT_EQ(c.h.err("ftp_rename", {{"conn", c.conn}, {"from", "/www/index.php"}, {"to", "/www//taken.txt"}}),
            "Un élément porte déjà ce nom.");
  EXPECT_TRUE(logged(c.server, before, {"RNFR", "RNTO"}).empty());
  // Only the case differs: no clash.
  c.h.ok("ftp_rename", {{"conn", c.conn}, {"from", "/www/index.php"}, {"to", "/www/Taken.txt"}});
  EXPECT_TRUE(fsys::exists(root / "www" / "Taken.txt"));
  EXPECT_FALSE(fsys::exists(root / "www" / "index.php"));
  EXPECT_EQ(read_file(root / "www" / "taken.txt"), "t");
}

TEST(FtpFileCommands, DeleteWalksDepthFirst) {
  Connected c;
  const auto root = c.server.root();
  write_bytes(root / "a" / "x.txt", "x");
  write_bytes(root / "a" / "b" / "y.txt", "y");
  write_bytes(root / "www" / "keep.txt", "k");
  write_bytes(root / "one.txt", "1");

  EXPECT_EQ(c.h.err("ftp_delete", c.at("/www/")), "Élément introuvable");
  EXPECT_EQ(c.h.err("ftp_delete", c.at("/nothing")), "Élément introuvable");
  EXPECT_TRUE(fsys::exists(root / "www" / "keep.txt"));

  c.h.ok("ftp_delete", c.at("/one.txt"));
  EXPECT_FALSE(fsys::exists(root / "one.txt"));

  auto before = c.server.commands().size();
  c.h.ok("ftp_delete", c.at("/a"));
  EXPECT_FALSE(fsys::exists(root / "a"));
  // Each folder is offered DELE first (refused for a real folder): a link
  // that the listing shows as a folder goes with it, unwalked.
  const std::vector<std::string> expected{"MLSD /",   "DELE /a",         "MLSD /a",  "DELE /a/x.txt", "DELE /a/b",
                                          "MLSD /a/b", "DELE /a/b/y.txt", "RMD /a/b", "RMD /a"};
  EXPECT_EQ(logged(c.server, before, {"MLSD", "LIST", "DELE", "RMD"}), expected);
}

}  // namespace
}  // namespace tarnel::test
