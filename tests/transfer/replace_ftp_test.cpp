// Uploads over files on FTP servers that refuse the usual steps (pyftpdlib
// with faults, and a scripted server that falls silent): the old file is
// never lost, a file written in place that ends short says so, the program's
// own temporary files left by a copy killed long ago are removed by the next
// upload into their folder, and a server that stops answering ends the
// transfer within the client's time-out.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fs/kept_copy.hpp"
#include "fs/staged_file.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/transfer_ops.hpp"
#include "ftp_command_fixture.hpp"
#include "pipe_source.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace ftp_replacing {

const std::string kOld = "the old content, which must survive\n";
const std::string kPrimer = "primer\n";

std::string fresh_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 5 + i / 3000) % 26);
  return s;
}

// The regular files directly in `folder`, by name, with their content.
std::map<std::string, std::string> files_in(const sfs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::directory_iterator(folder)) {
    if (e.is_regular_file() && !e.is_symlink()) out[e.path().filename().string()] = read_file(e.path());
  }
  return out;
}

// The names in `folder` of the program's own making, with their content;
// those with the given suffix when one is given.
std::map<std::string, std::string> own_files(const sfs::path& folder, const std::string& suffix = "") {
  std::map<std::string, std::string> out;
  for (const auto& [name, content] : files_in(folder)) {
    if (name.starts_with(".tarnel-") && name.ends_with(suffix)) out[name] = content;
  }
  return out;
}

std::string error_of(const Json& end) { return end["error"].is_string() ? end["error"].get<std::string>() : ""; }

// The copies of old contents left in the program's store.
std::set<std::string> kept_copies() {
  std::error_code ec;
  if (!sfs::exists(fs::kept_copies_dir(), ec)) return {};
  return names_in(fs::kept_copies_dir());
}

void age(const sfs::path& p, std::chrono::hours by) {
  sfs::last_write_time(p, sfs::file_time_type::clock::now() - by);
}

class FtpReplace : public ::testing::Test {
 protected:
  std::uint32_t connect(const Pyftpd& srv) {
    put_ftp_client("f" + std::to_string(++clients_), srv.port(), "aucun");
    return ftp_connect_ok(h, "f" + std::to_string(clients_));
  }
  Json upload(std::uint32_t conn, const std::vector<sfs::path>& files, const std::string& target = "/") {
    Json sources = Json::array();
    for (const auto& f : files) sources.push_back(source(f.string(), sfs::is_directory(f)));
    return wait_end(h, start_transfer(h, start_args("ftp", conn, true, sources, target)));
  }

  Profile prof;
  Harness h;
  int clients_ = 0;
};

// A server that refuses RNTO over an existing name. The old file goes aside
// under a name of the program's, the new one into place, then the old one
// away; whichever step fails, the old content stays at the destination or
// under the name the error gives.
TEST_F(FtpReplace, RntoRefusedOverAnExistingNameNeverCostsTheOldFile) {
  enum Outcome { Replaced, PutBack, BothAside };
  const struct {
    const char* what;
    std::string rnto_refused_from;
    std::string drop_at_rnto_to;
    Outcome outcome;
  } cases[] = {
      {"replaced", "", "", Replaced},
      {"the new file refused its place: the old one goes back", ".part", "", PutBack},
      {"the old one cannot go back either", ".part,.old", "", BothAside},
      {"the connection lost once the old file went aside", "", ".old", BothAside},
  };
  const auto local = fresh_dir("ftp-aside");
  const std::string fresh = fresh_bytes(300000);
  write_file(local / "f.txt", fresh);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Pyftpd::Options o;
    o.fault = "no-rename-over";
    o.rnto_refused_from = c.rnto_refused_from;
    o.drop_at_rnto_to = c.drop_at_rnto_to;
    Pyftpd srv(o);
    write_file(srv.root() / "f.txt", kOld);
    write_file(srv.root() / "beside.txt", kOld);
    auto conn = connect(srv);
    const auto mark = srv.commands().size();
    auto end = upload(conn, {local / "f.txt"});
    const auto left = files_in(srv.root());
    EXPECT_EQ(left.at("beside.txt"), kOld);
    auto asides = own_files(srv.root(), ".old");
    auto parts = own_files(srv.root(), ".part");
    switch (c.outcome) {
      case Replaced: {
        EXPECT_EQ(end["state"], "fini") << end.dump();
        EXPECT_EQ(left.at("f.txt"), fresh);
        EXPECT_EQ(own_files(srv.root()), (std::map<std::string, std::string>{}));
        // Never the DELE of the destination that lost both files. The
        // empty file first tells what a new file gets in the folder.
        auto log = logged(srv, mark, {"STOR", "RNFR", "RNTO", "DELE"});
        ASSERT_EQ(log.size(), 10u) << ::testing::PrintToString(log);
        const std::string probe = log[0].substr(5), part = log[2].substr(5), aside = log[6].substr(5);
        EXPECT_TRUE(part.starts_with("/.tarnel-") && part.ends_with(".part")) << part;
        EXPECT_TRUE(aside.starts_with("/.tarnel-") && aside.ends_with(".old")) << aside;
        EXPECT_EQ(log, (std::vector<std::string>{"STOR " + probe, "DELE " + probe, "STOR " + part, "RNFR " + part,
                                                 "RNTO /f.txt", "RNFR /f.txt", "RNTO " + aside, "RNFR " + part,
                                                 "RNTO /f.txt", "DELE " + aside}));
        break;
      }
      case PutBack:
        EXPECT_EQ(end["state"], "erreur") << end.dump();
        EXPECT_EQ(error_of(end), "Remplacement impossible, l'ancien fichier est resté en place : Invalid response: "
                                 "[550] No renaming there.");
        EXPECT_EQ(left.at("f.txt"), kOld);
        EXPECT_EQ(own_files(srv.root()), (std::map<std::string, std::string>{}));
        break;
      case BothAside: {
        EXPECT_EQ(end["state"], "erreur") << end.dump();
        EXPECT_EQ(left.count("f.txt"), 0u);
        ASSERT_EQ(asides.size(), 1u);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(asides.begin()->second, kOld);
        EXPECT_EQ(parts.begin()->second, fresh);
        const std::string told = "Remplacement impossible : l'ancien fichier est resté dans « /" +
                                 asides.begin()->first + " » et le nouveau dans « /" + parts.begin()->first + " » (";
        EXPECT_EQ(error_of(end).rfind(told, 0), 0u) << error_of(end);
        break;
      }
    }
  }
}

// Where no new file can be renamed into place (RNFR or RNTO refused even to
// a free name) or the temporary name is refused, the file is written in
// place, and the later files of the transfer go there straight away. A
// write in place that the server cuts, or that the user cancels, puts the
// file's old bytes back; a file that had none ends with the text that it
// holds part of the new content, also after a cancel.
TEST_F(FtpReplace, InPlaceWritesSayWhenTheyEndShort) {
  enum Ending { Whole, Cut, Cancelled };
  const struct {
    const char* what;
    std::string fault;
    bool first_exists;  // the transfer's first file is on the server already
  } refusals[] = {
      {"RNTO refused, over a file", "no-rnto", true},
      {"RNTO refused, to a free name", "no-rnto", false},
      {"RNFR refused", "no-rnfr", true},
      {"hidden names refused", "deny-hidden-stor", true},
  };
  const std::string fresh = fresh_bytes(1u << 20);
  int n = 0;
  for (const auto& r : refusals) {
    for (Ending ending : {Whole, Cut, Cancelled}) {
     for (bool big_exists : {true, false}) {
      if (ending == Whole && !big_exists) continue;
      SCOPED_TRACE(std::string(r.what) + (ending == Whole ? ", whole" : ending == Cut ? ", cut" : ", cancelled") +
                   (big_exists ? ", over a file" : ", a new file"));
      Pyftpd::Options o;
      o.fault = r.fault + (ending == Cut ? ",stor-drop" : "");
      Pyftpd srv(o);
      if (r.first_exists) write_file(srv.root() / "a.txt", kOld);
      if (big_exists) write_file(srv.root() / "big.bin", kOld);
      auto conn = connect(srv);
      const auto local = fresh_dir("ftp-in-place-" + std::to_string(++n));
      write_file(local / "a.txt", kPrimer);
      std::optional<PipeSource> pipe;
      if (ending == Cancelled) {
        pipe.emplace(local / "big.bin");
      } else {
        write_file(local / "big.bin", fresh);
      }
      const auto mark = srv.commands().size();
      auto id = start_transfer(h, start_args("ftp", conn, true,
                                             Json::array({source((local / "a.txt").string(), false),
                                                          source((local / "big.bin").string(), false)}),
                                             "/"));
      if (pipe) {
        ASSERT_TRUE(pipe->write(262144 + 1000));
        ASSERT_TRUE(wait_bytes(h, id, kPrimer.size() + 1000));
        h.ok("transfer_cancel", {{"id", id}});
        pipe->write(262144);
        pipe->close();
      }
      auto end = wait_end(h, id);
      EXPECT_EQ(read_file(srv.root() / "a.txt"), kPrimer);
      EXPECT_EQ(own_files(srv.root()), (std::map<std::string, std::string>{}));
      // Only the first file tried a temporary name (after the empty file
      // that tells what a new file gets, when it replaces one).
      std::size_t staged = 0;
      for (const auto& line : logged(srv, mark, {"STOR"})) staged += line.starts_with("STOR /.tarnel-");
      EXPECT_EQ(staged, r.first_exists && r.fault != "deny-hidden-stor" ? 2u : 1u);
      EXPECT_TRUE(kept_copies().empty());
      const std::string tail = " : « /big.bin » sur le serveur ne contient plus qu'une partie du nouveau contenu.";
      switch (ending) {
        case Whole:
          EXPECT_EQ(end["state"], "fini") << end.dump();
          EXPECT_EQ(read_file(srv.root() / "big.bin"), fresh);
          EXPECT_EQ(logged(srv, mark, {"STOR"}).back(), "STOR /big.bin");
          break;
        case Cut:
          // The cause: the server's 426, or the broken data connection.
          EXPECT_EQ(end["state"], "erreur") << end.dump();
          EXPECT_EQ(error_of(end).ends_with(tail), !big_exists) << error_of(end);
          EXPECT_FALSE(error_of(end).starts_with("Transfert annulé")) << error_of(end);
          if (big_exists) {
            EXPECT_EQ(read_file(srv.root() / "big.bin"), kOld);
          } else {
            EXPECT_TRUE(fresh.starts_with(read_file(srv.root() / "big.bin")));
          }
          break;
        case Cancelled:
          if (big_exists) {
            EXPECT_EQ(end["state"], "annule") << end.dump();
            EXPECT_EQ(read_file(srv.root() / "big.bin"), kOld);
          } else {
            EXPECT_EQ(end["state"], "erreur") << end.dump();
            EXPECT_EQ(error_of(end), "Transfert annulé" + tail);
          }
          break;
      }
     }
    }
  }
}

// An old file set aside that the server will not remove: every file is
// copied, and the transfer ends saying where the old one stays.
TEST_F(FtpReplace, AnOldFileTheServerKeepsEndsTheTransferWithWhereItStays) {
  Pyftpd::Options o;
  o.fault = "no-rename-over,no-dele-old";
  Pyftpd srv(o);
  write_file(srv.root() / "f.txt", kOld);
  auto conn = connect(srv);
  const auto local = fresh_dir("ftp-aside-kept");
  write_file(local / "f.txt", kPrimer);
  write_file(local / "g.txt", kPrimer);
  auto end = upload(conn, {local / "f.txt", local / "g.txt"});
  EXPECT_EQ(read_file(srv.root() / "f.txt"), kPrimer);
  EXPECT_EQ(read_file(srv.root() / "g.txt"), kPrimer);
  const auto asides = own_files(srv.root(), ".old");
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(asides.begin()->second, kOld);
  EXPECT_EQ(end["state"], "erreur") << end.dump();
  EXPECT_EQ(error_of(end), "L'ancien fichier mis de côté n'a pas pu être supprimé du serveur : il reste dans « /" +
                               asides.begin()->first + " » (Invalid response: [550] No deleting that.).");
}

// A write in place whose connection is lost, and then lost again while the
// old bytes go back on a new one: the copy of the old bytes stays in the
// program's store, whole, and the error says where.
TEST_F(FtpReplace, OldBytesThatCannotGoBackStayInTheStore) {
  Pyftpd::Options o;
  o.fault = "deny-hidden-stor";
  o.cut_stors = 2;  // the write in place, then the put-back
  Pyftpd srv(o);
  const std::string old = fresh_bytes(200000);  // past the 64 KiB a cut STOR takes
  write_file(srv.root() / "big.bin", old);
  auto conn = connect(srv);
  const auto local = fresh_dir("ftp-kept-copy");
  write_file(local / "big.bin", fresh_bytes(300000));
  auto end = upload(conn, {local / "big.bin"});
  EXPECT_EQ(end["state"], "erreur") << end.dump();
  const auto copies = kept_copies();
  ASSERT_EQ(copies.size(), 1u);
  const auto copy = fs::kept_copies_dir() / *copies.begin();
  EXPECT_EQ(read_file(copy), old);
  const std::string error = error_of(end);
  EXPECT_TRUE(fs::tells_old_content_kept(error)) << error;
  EXPECT_TRUE(error.ends_with("il est gardé dans « " + copy.string() + " ».")) << error;
}

// A copy killed during an upload leaves its temporary file on the server.
// The next upload into that folder removes the ones older than a day, once
// for the whole transfer; nothing else goes: newer ones (a copy may be under
// way), old files set aside, folders, look-alike names, other folders. A
// folder the transfer made has nothing to clean and is not listed.
TEST_F(FtpReplace, LeftoversOlderThanADayGoWithTheNextUpload) {
  for (const bool mlsd : {true, false}) {
    SCOPED_TRACE(mlsd ? "MLSD" : "LIST and MDTM");
    Pyftpd::Options o;
    o.no_mlsd = !mlsd;
    Pyftpd srv(o);
    const auto up = srv.root() / "up";
    const std::map<std::string, std::chrono::hours> placed = {
        {".tarnel-aaaaaaaaaa.part", std::chrono::hours(49)},
        {".tarnel-bbbbbbbbbb.part", std::chrono::hours(1)},
        {".tarnel-cccccccccc.old", std::chrono::hours(49)},
        {"tarnel-dddddddddd.part", std::chrono::hours(49)},
        {"notes.part", std::chrono::hours(49)},
    };
    for (const auto& [name, old] : placed) {
      write_file(up / name, name);
      age(up / name, old);
    }
    sfs::create_directories(up / ".tarnel-eeeeeeeeee.part");
    age(up / ".tarnel-eeeeeeeeee.part", std::chrono::hours(49));
    write_file(srv.root() / "other" / ".tarnel-ffffffffff.part", "f");
    age(srv.root() / "other" / ".tarnel-ffffffffff.part", std::chrono::hours(49));
    auto conn = connect(srv);
    const auto local = fresh_dir(std::string("ftp-leftovers-") + (mlsd ? "mlsd" : "list"));
    write_file(local / "one.txt", "one");
    write_file(local / "two.txt", "two");
    write_file(local / "tree" / "in.txt", "in");
    const auto mark = srv.commands().size();
    auto end = upload(conn, {local / "one.txt", local / "two.txt", local / "tree"}, "/up");
    EXPECT_EQ(end["state"], "fini") << end.dump();
    std::vector<std::string> names;
    for (const auto& e : sfs::directory_iterator(up)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".tarnel-bbbbbbbbbb.part", ".tarnel-cccccccccc.old",
                                               ".tarnel-eeeeeeeeee.part", "notes.part", "one.txt",
                                               "tarnel-dddddddddd.part", "tree", "two.txt"}));
    EXPECT_EQ(read_file(up / "tree" / "in.txt"), "in");
    EXPECT_TRUE(sfs::exists(srv.root() / "other" / ".tarnel-ffffffffff.part"));
    // Besides the leftover, only the empty file stored there to learn the
    // server's time.
    auto deles = logged(srv, mark, {"DELE"});
    const auto stors = logged(srv, mark, {"STOR"});
    EXPECT_EQ(deles.size(), 2u) << ::testing::PrintToString(deles);
    std::erase(deles, "DELE /up/.tarnel-aaaaaaaaaa.part");
    ASSERT_EQ(deles.size(), 1u);
    EXPECT_NE(std::find(stors.begin(), stors.end(), "STOR " + deles[0].substr(5)), stors.end()) << deles[0];
    // One listing for the two files (MLSD, tried first on either server).
    EXPECT_EQ(logged(srv, mark, {"MLSD"}), std::vector<std::string>{"MLSD /up"});
    // A listing without exact times: the candidates' times come from MDTM.
    if (!mlsd) {
      auto mdtm = logged(srv, mark, {"MDTM"});
      EXPECT_NE(std::find(mdtm.begin(), mdtm.end(), "MDTM /up/.tarnel-aaaaaaaaaa.part"), mdtm.end());
    }
  }
}

// The restored time-out of FTP reads and writes when the test ends.
struct ShortIoTimeout {
  explicit ShortIoTimeout(std::chrono::milliseconds limit) { ftp::set_io_timeout(limit); }
  ~ShortIoTimeout() { ftp::set_io_timeout(ftp::kIoTimeout); }
};

// A server that stops answering during a STOR, having stopped reading its
// data or closed it: the transfer ends as failed once the time-out has run
// once, not twice (the write's wait, then the reply's).
TEST_F(FtpReplace, ServerSilentAfterAFailedStorEndsTheTransferWithinTheTimeOut) {
  const auto limit = std::chrono::seconds(5);
  ShortIoTimeout shorter(limit);
  const auto local = fresh_dir("ftp-silent-stor");
  // More than the client's socket buffer (4 MiB at most) and the server's.
  write_file(local / "big.bin", fresh_bytes(8u << 20));
  for (const char* mode : {"stall", "cut"}) {
    SCOPED_TRACE(mode);
    ScriptedFtpd srv({"--stor", mode});
    put_ftp_client("s", srv.port(), "aucun", "/", "u");
    auto conn = ftp_connect_ok(h, "s", "p");
    auto id = start_transfer(
        h, start_args("ftp", conn, true, Json::array({source((local / "big.bin").string(), false)}), "/"));
    const std::string event = srv.next_event();
    ASSERT_TRUE(event.starts_with("stor /.tarnel-")) << event;
    const auto silent_from = std::chrono::steady_clock::now();
    auto end = wait_end(h, id);
    const auto took = std::chrono::steady_clock::now() - silent_from;
    EXPECT_EQ(end["state"], "erreur") << end.dump();
    // The copy's own failure: the write's wait, or the data connection
    // the server closed (reset, or a broken pipe).
    if (std::string(mode) == "stall") {
      EXPECT_EQ(error_of(end), "Connection error: Connection timed out");
    } else {
      EXPECT_TRUE(error_of(end).starts_with("Connection error: ")) << error_of(end);
    }
    // One time-out and the client's own steps; two would be 10 s.
    EXPECT_LT(took, limit * 3 / 2) << std::chrono::duration<double>(took).count() << " s";
  }
}

// The upload of a file asks for the next file's passive port with its
// rename, in the same write. A server that refuses that PASV costs the next
// file one PASV more, nothing else: the connection stays in step and every
// file lands.
TEST_F(FtpReplace, APassivePortRefusedWithARenameIsAskedForAgain) {
  Pyftpd::Options o;
  o.fault = "pasv-refused-after-rnto";
  Pyftpd srv(o);
  const auto conn = connect(srv);
  const auto local = fresh_dir("ftp-pasv-after-rename");
  std::vector<sfs::path> files;
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    write_file(local / name, std::string("new ") + name);
    files.push_back(local / name);
  }
  const auto mark = srv.commands().size();
  const auto end = upload(conn, files);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(end["files_done"], 3u);
  EXPECT_EQ(files_in(srv.root()),
            (std::map<std::string, std::string>{{"a.txt", "new a.txt"}, {"b.txt", "new b.txt"}, {"c.txt", "new c.txt"}}));
  auto lines = logged(srv, mark, {"PASV", "MLSD", "STOR", "RNTO"});
  for (auto& l : lines) {
    if (l.starts_with("STOR /.tarnel-")) l = "STOR (temporary)";
  }
  // The folder's listing first; after the last file, no port is asked for.
  EXPECT_EQ(lines, (std::vector<std::string>{"PASV", "MLSD /", "PASV", "STOR (temporary)", "RNTO /a.txt", "PASV",
                                             "PASV", "STOR (temporary)", "RNTO /b.txt", "PASV", "PASV",
                                             "STOR (temporary)", "RNTO /c.txt"}));
}

// The port asked for with a rename serves whatever the next file needs
// first: here the listing of its old file, before that file is replaced.
TEST_F(FtpReplace, APassivePortAskedWithARenameServesTheNextFilesListing) {
  Pyftpd srv;
  write_file(srv.root() / "b.txt", kOld);
  const auto conn = connect(srv);
  const auto local = fresh_dir("ftp-pasv-listing");
  write_file(local / "a.txt", "new a");
  write_file(local / "b.txt", "new b");
  const auto mark = srv.commands().size();
  const auto end = upload(conn, {local / "a.txt", local / "b.txt"});
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(files_in(srv.root()), (std::map<std::string, std::string>{{"a.txt", "new a"}, {"b.txt", "new b"}}));
  // The PASV that went with the first file's rename, then at once the
  // listing of the second file.
  const auto lines = logged(srv, mark, {"PASV", "LIST", "MLSD", "STOR", "RNTO"});
  const auto at = std::find(lines.begin(), lines.end(), "RNTO /a.txt");
  ASSERT_GE(lines.end() - at, 3) << ::testing::PrintToString(lines);
  EXPECT_EQ(at[1], "PASV");
  EXPECT_TRUE(at[2].starts_with("LIST ") && at[2].ends_with(" /b.txt")) << ::testing::PrintToString(lines);
}

// A server that closes the connection at the PASV sent with a rename, with
// or without a 421: the renamed file stands, and the next one fails with the
// connection's end before its STOR, leaving nothing on the server.
TEST_F(FtpReplace, AConnectionClosedAtThePassivePortAfterARenameKeepsTheRenamedFile) {
  const auto local = fresh_dir("ftp-closed-after-rename");
  write_file(local / "a.txt", "first");
  write_file(local / "b.txt", "second");
  const struct {
    const char* fault;
    const char* error;
  } cases[] = {
      {"pasv-closes-after-rnto", "Connection error: le serveur a fermé la connexion"},
      {"pasv-421-after-rnto", "Invalid response: [421] Closing at this PASV."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Pyftpd::Options o;
    o.fault = c.fault;
    Pyftpd srv(o);
    const auto conn = connect(srv);
    const auto mark = srv.commands().size();
    const auto end = upload(conn, {local / "a.txt", local / "b.txt"});
    EXPECT_EQ(end["state"], "erreur") << end.dump();
    EXPECT_EQ(error_of(end), c.error);
    EXPECT_EQ(end["files_done"], 1u);
    EXPECT_EQ(files_in(srv.root()), (std::map<std::string, std::string>{{"a.txt", "first"}}));
    EXPECT_EQ(logged(srv, mark, {"STOR"}).size(), 1u);
  }
}

}  // namespace ftp_replacing
