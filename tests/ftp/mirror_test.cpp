// The local mirror of an FTP site against pyftpdlib (and the scripted server
// for listings and files real servers never send).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <tuple>

#include "fs/paths.hpp"
#include "ftp/mirror.hpp"
#include "ftp_command_fixture.hpp"
#include "lib/command.hpp"
#include "lib/json.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;
using Event = std::tuple<std::uint64_t, std::uint64_t, bool>;

namespace {

// One run's answer and events.
struct MirrorOutcome {
  sfs::path local;
  std::vector<Event> events;
  std::string error;
};

MirrorOutcome mirror_run(const ftp::FtpSettings& s, const sfs::path& mirror, const std::string& root) {
  MirrorOutcome r;
  try {
    r.local = ftp::ftp_mirror_sync(s, mirror, root, [&](std::uint64_t f, std::uint64_t n, bool done) {
      r.events.emplace_back(f, n, done);
    });
  } catch (const CommandError& e) {
    r.error = e.what();
  }
  return r;
}

Json index_of(const sfs::path& mirror) { return Json::parse(read_file(mirror / ".index.json")); }

void set_mtime(const sfs::path& p, std::int64_t secs) {
  sfs::last_write_time(p, sfs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(secs))));
}

class Mirror : public ::testing::Test {
 protected:
  sfs::path put(const std::string& rel, const std::string& data, std::int64_t mtime = 1600000000) {
    auto p = server.root() / rel;
    write_file(p, data);
    set_mtime(p, mtime);
    return p;
  }
  MirrorOutcome run(const std::string& root) { return mirror_run(server.settings(ftp::TlsMode::Aucun), mirror, root); }

  Pyftpd server;
  sfs::path mirror = fresh_dir("cache") / "ftp-miroir" / "c1";
};

TEST(MirrorFolder, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Mon serveur/FTP", "Mon_serveur_FTP"},
      {"client-\xc3\xa9" "1", "client-\xc3\xa9" "1"},
      {"ftp.example", "ftp_example"},
      {"", ""},
      {"../..", "_____"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(fs::mirror_folder_name(id), name) << id;
  auto cache = sfs::path(getenv("XDG_CACHE_HOME"));
  EXPECT_EQ(ftp::mirror_folder("a.b"), cache / "ch.vorkant.tarnel" / "ftp-miroir" / "a_b");
}

TEST_F(Mirror, FirstRunThenOnlyWhatChanged) {
  for (int i = 0; i < 60; ++i) put("www/" + std::string(i < 30 ? "" : "sub/") + "f" + std::to_string(i) + ".txt", "file " + std::to_string(i));
  put("blog/b.txt", "blog");

  auto first = run("/www");
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.local, mirror / "www");
  EXPECT_EQ(first.events, (std::vector<Event>{{25, 25, false}, {50, 50, false}, {60, 60, true}}));
  EXPECT_EQ(read_file(mirror / "www/sub/f42.txt"), "file 42");
  EXPECT_EQ(index_of(mirror)["/www/f3.txt"], "6:1600000000");
  EXPECT_FALSE(sfs::exists(mirror / "blog"));
  auto text = read_file(mirror / ".index.json");
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos) << text;

  EXPECT_EQ(run("/www").events, (std::vector<Event>{{0, 60, true}}));

  // A new time with the same size, and a copy deleted by hand: both again.
  put("www/f1.txt", "FILE 1", 1700000000);
  sfs::remove(mirror / "www/f2.txt");
  auto again = run("/www");
  EXPECT_EQ(again.events, (std::vector<Event>{{2, 60, true}}));
  EXPECT_EQ(read_file(mirror / "www/f1.txt"), "FILE 1");
  EXPECT_EQ(read_file(mirror / "www/f2.txt"), "file 2");
  EXPECT_EQ(index_of(mirror)["/www/f1.txt"], "6:1700000000");

  // Deleted on the server: gone from the copy at the end of a run over a
  // folder that holds it, never by a run over another folder.
  ASSERT_EQ(run("/blog").events, (std::vector<Event>{{1, 1, true}}));
  sfs::remove(server.root() / "www/sub/f40.txt");
  sfs::remove(server.root() / "blog/b.txt");
  ASSERT_EQ(run("/www").error, "");
  EXPECT_FALSE(sfs::exists(mirror / "www/sub/f40.txt"));
  auto index = index_of(mirror);
  EXPECT_FALSE(index.contains("/www/sub/f40.txt"));
  EXPECT_EQ(index["/blog/b.txt"], "4:1600000000");
  EXPECT_EQ(read_file(mirror / "blog/b.txt"), "blog");
}

TEST_F(Mirror, FilesAboveTwoMebibytesAreNotCopied) {
  const std::size_t limit = 2097152;
  put("www/exact.bin", std::string(limit, 'e'));
  put("www/grows.bin", std::string(10, 'g'));
  put("www/over.bin", std::string(limit + 1, 'o'));
  auto first = run("/www");
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.events, (std::vector<Event>{{2, 3, true}}));
  EXPECT_EQ(sfs::file_size(mirror / "www/exact.bin"), limit);
  EXPECT_FALSE(sfs::exists(mirror / "www/over.bin"));
  EXPECT_FALSE(index_of(mirror).contains("/www/over.bin"));

  put("www/grows.bin", std::string(limit + 1, 'g'), 1700000000);
  EXPECT_EQ(run("/www").events, (std::vector<Event>{{0, 3, true}}));
  EXPECT_FALSE(sfs::exists(mirror / "www/grows.bin"));
  EXPECT_FALSE(index_of(mirror).contains("/www/grows.bin"));
  EXPECT_TRUE(index_of(mirror).contains("/www/exact.bin"));
}

TEST_F(Mirror, TopFolderHiddenFilesAndSkippedFolders) {
  put("index.php", "<?php");
  put(".htaccess", "deny");
  put(".well-known/a.txt", "a");
  put(".git/config", "git");
  put("node_modules/m/index.js", "js");
  put("www/sub/node_modules/x.js", "js");
  put("it's $(touch x)/f.txt", "quoted");
  // Copies under way on the server are never mirrored (one that an earlier
  // run copied goes).
  put(".tarnel-abcdefghij.part", "under way");
  put("www/.tarnel-0123456789.part", "under way");
  write_file(mirror / "www/.tarnel-0123456789.part", "copied earlier");
  // A stale entry of another folder: every key lies below the top folder.
  write_file(mirror / "old/gone.txt", "old");
  write_file(mirror / ".index.json", R"({"/old/gone.txt":"3:1","/www/.tarnel-0123456789.part":"9:1600000000"})");

  for (const std::string root : {"", "/"}) {
    SCOPED_TRACE(root);
    auto r = run(root == "/" ? "" : root);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.local, mirror);
  }
  auto index = index_of(mirror);
  std::vector<std::string> keys;
  for (const auto& [k, v] : index.items()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"/.htaccess", "/.well-known/a.txt", "/index.php", "/it's $(touch x)/f.txt"}));
  EXPECT_EQ(read_file(mirror / "index.php"), "<?php");
  EXPECT_EQ(read_file(mirror / "it's $(touch x)/f.txt"), "quoted");
  EXPECT_FALSE(sfs::exists(mirror / "old/gone.txt"));
  EXPECT_FALSE(sfs::exists(mirror / ".tarnel-abcdefghij.part"));
  EXPECT_FALSE(sfs::exists(mirror / "www/.tarnel-0123456789.part"));
  EXPECT_FALSE(sfs::exists(mirror / ".git"));
  EXPECT_FALSE(sfs::exists(server.root() / "x"));
  for (const auto& line : server.commands()) {
    EXPECT_EQ(line.find(".git"), std::string::npos) << line;
    EXPECT_EQ(line.find("node_modules"), std::string::npos) << line;
  }
}

TEST_F(Mirror, StopsAfterTwentyThousandFiles) {
  // Copies and index already match the server, so the run downloads nothing.
  Json index = Json::object();
  for (int i = 0; i < 25000; ++i) {
    std::string rel = "big/f" + std::to_string(i);
    put(rel, "");
    write_file(mirror / rel, "");
    index["/" + rel] = "0:1600000000";
  }
  index["/big/stale"] = "1:1";
  write_file(mirror / "big/stale", "s");
  write_file(mirror / ".index.json", index.dump());
  sfs::remove(mirror / "big/f7");  // fetched again if met

  auto r = run("/big");
  ASSERT_EQ(r.error, "");
  ASSERT_EQ(r.events.size(), 1u);
  EXPECT_EQ(std::get<1>(r.events[0]), 20001u);
  EXPECT_TRUE(std::get<2>(r.events[0]));
  EXPECT_LE(std::get<0>(r.events[0]), 1u);
  // An incomplete walk prunes nothing.
  EXPECT_TRUE(sfs::exists(mirror / "big/stale"));
  EXPECT_EQ(index_of(mirror)["/big/stale"], "1:1");
}

TEST(MirrorFailure, RefusedLoginWritesNothing) {
  Pyftpd server(Pyftpd::Options{.login_reply = 530});
  auto mirror = fresh_dir("cache") / "m";
  auto r = mirror_run(server.settings(ftp::TlsMode::Aucun), mirror, "/www");
  EXPECT_EQ(r.error, "Connection error: identifiants refusés");
  EXPECT_TRUE(r.events.empty());
  EXPECT_FALSE(sfs::exists(mirror / ".index.json"));
}

TEST_F(Mirror, NothingOutsideTheFolder) {
  put("www/inc/db.php", "secret");
  put("www/a.txt", "a");
  auto outside = mirror.parent_path() / "outside";
  write_file(outside / "db.php", "mine");
  write_file(outside / "victim.txt", "mine");
  write_file(mirror.parent_path() / "victim.txt", "mine");
  // A link planted where a folder of the copy goes, and index keys that
  // lead out of the folder.
  sfs::create_directories(mirror / "www");
  sfs::create_directory_symlink(outside, mirror / "www/inc");
  write_file(mirror / ".index.json",
             R"({"/www/../../victim.txt":"1:1","/www/inc/victim.txt":"1:1","/www/x":7,"/www/a.txt":"1:1"})");

  auto r = run("/www");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(read_file(outside / "db.php"), "mine");
  EXPECT_EQ(read_file(outside / "victim.txt"), "mine");
  EXPECT_EQ(read_file(mirror.parent_path() / "victim.txt"), "mine");
  EXPECT_EQ(read_file(mirror / "www/a.txt"), "a");
  auto index = index_of(mirror);
  EXPECT_FALSE(index.contains("/www/../../victim.txt"));
  EXPECT_FALSE(index.contains("/www/inc/db.php"));

  // An index that is not JSON counts as empty: everything again.
  write_file(mirror / ".index.json", "{garbage");
  EXPECT_EQ(run("/www").events, (std::vector<Event>{{1, 2, true}}));
  EXPECT_EQ(index_of(mirror)["/www/a.txt"], "1:1600000000");

  // A root that leads out of the folder is refused before any connection.
  EXPECT_EQ(run("/www/../..").error, "Chemin invalide");
}

TEST(MirrorHostile, NamesAndSizesListingsLieAbout) {
  const std::string listing =
      "type=file;size=3;modify=20200101000000; ../escape\r\n"
      "type=file;size=3;modify=20200101000000; a/b\r\n"
      "type=file;modify=20200101000000; big.bin\r\n";
  const std::size_t fifty = 50u * 1024 * 1024;
  ScriptedFtpd server({"--mlsd", ScriptedFtpd::bytes_file(listing), "--retr-size", std::to_string(fifty)});
  auto mirror = fresh_dir("cache") / "m";
  auto r = mirror_run(server.settings(), mirror, "/www");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.events, (std::vector<Event>{{0, 1, true}}));
  EXPECT_EQ(read_file(mirror / ".index.json"), "{}");
  EXPECT_FALSE(sfs::exists(mirror / "www/big.bin"));
  EXPECT_FALSE(sfs::exists(mirror.parent_path() / "escape"));
  // The download stopped at the cap, far from the 50 MiB.
  auto event = server.next_event();
  while (event.rfind("retr ", 0) != 0 && !event.empty()) event = server.next_event();
  ASSERT_EQ(event.rfind("retr /www/big.bin ", 0), 0u) << event;
  EXPECT_LT(std::stoull(event.substr(event.rfind(' ') + 1)), fifty);
}

// A server that sends half a file and says the transfer went well: the
// earlier copy stays, and the file is not recorded as fetched.
TEST(MirrorShort, AFileCutShortKeepsTheEarlierCopy) {
  Pyftpd::Options o;
  o.fault = "short";
  Pyftpd server(o);
  write_file(server.root() / "www" / "a.txt", "the whole content of a");
  auto mirror = fresh_dir("cache") / "ftp-miroir" / "c1";
  write_file(mirror / "www" / "a.txt", "earlier");
  auto r = mirror_run(server.settings(ftp::TlsMode::Aucun), mirror, "/www");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(read_file(mirror / "www" / "a.txt"), "earlier");
  EXPECT_EQ(read_file(mirror / ".index.json"), "{}");
}

TEST_F(Mirror, TwoRunsAtOnceTakeTurns) {
  for (int i = 0; i < 30; ++i) put("www/f" + std::to_string(i), "x" + std::to_string(i));
  MirrorOutcome a, b;
  std::thread t([&] { a = run("/www"); });
  b = run("/www");
  t.join();
  ASSERT_EQ(a.error, "");
  ASSERT_EQ(b.error, "");
  // One run copies everything, the other finds it done.
  EXPECT_EQ(std::get<0>(a.events.back()) + std::get<0>(b.events.back()), 30u);
  EXPECT_EQ(index_of(mirror).size(), 30u);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(read_file(mirror / ("www/f" + std::to_string(i))), "x" + std::to_string(i));
  for (const auto& e : sfs::directory_iterator(mirror / "www")) {
    EXPECT_EQ(e.path().filename().string().rfind(".tarnel", 0), std::string::npos) << e.path();
  }
}

}  // namespace

namespace {

TEST(MirrorTls, OwnConnectionOverTlsEndsWithQuit) {
  // Data connections in TLS are required: every listing and download of the
  // run goes through them.
  Pyftpd server(Pyftpd::Options{.tls = "signed", .require = true});
  write_file(server.root() / "www/a.txt", "a");
  write_file(server.root() / "www/b/c.txt", "c");
  auto mirror = fresh_dir("cache") / "m";
  auto r = mirror_run(server.settings(ftp::TlsMode::Verifie), mirror, "/www");
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.events, (std::vector<Event>{{2, 2, true}}));
  EXPECT_EQ(read_file(mirror / "www/b/c.txt"), "c");
  // One connection for the whole run, closed with QUIT.
  EXPECT_EQ(logged(server, 0, {"USER", "RETR", "QUIT"}),
            (std::vector<std::string>{"USER bob", "RETR /www/a.txt", "RETR /www/b/c.txt", "QUIT"}));
}

}  // namespace
