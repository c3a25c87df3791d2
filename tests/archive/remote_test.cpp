// Extraction on an SFTP server (OpenSSH's sshd): the script's answer, its
// errors, and names that begin with "-".
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "../fs/fs_helpers.hpp"
#include "archive/remote.hpp"
#include "lib/command.hpp"
#include "sftp_fixture.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

// Runs the script under sh and fails the test when it exits non-zero, printing the script and the
// output captured from it. Because it is an ASSERT inside a helper, a failure returns only from
// this helper.
void run_sh(const std::string& script) {
  std::string out;
  ASSERT_EQ(run_command({"sh", "-c", script}, &out), 0) << script << "\n" << out;
}

// Lists only the entries directly under dir, not below them. The names are sorted so that
// comparing them does not depend on the order in which the directory is read.
std::vector<std::string> names_of(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets "into" to null, which is how these tests ask for extraction on the server itself.
// OnTheServer later sets "into" to a local folder, which makes the archive be extracted through a
// local copy instead.
Json sftp_args(std::uint32_t conn, const stdfs::path& p) {
  return Json{{"protocol", "sftp"}, {"conn", conn}, {"label", "Serveur"}, {"path", p.string()}, {"into", nullptr}};
}

TEST(RemoteExtract, OnTheServer) {
  Sshd d;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", d.port(), d.user());
  auto www = d.root() / "www";
  stdfs::create_directories(www);
  put(www / "a.txt", "A");
  put(www / "b.txt", "B");
  run_sh("cd '" + www.string() + "' && zip -q site.zip a.txt b.txt && cp site.zip ./-x.zip && " +
         "tar -czf pack.tgz a.txt && gzip -c b.txt > 'it'\\''s.txt.gz' && rm a.txt b.txt");

  EXPECT_EQ(h.ok("archive_extract", sftp_args(conn, www / "site.zip")), (www / "site").string());
  // The same archive a second time: "site" now exists, so the answer is the next free name, "site
  // 2", and the earlier folder stays as it was.
  EXPECT_EQ(h.ok("archive_extract", sftp_args(conn, www / "site.zip")), (www / "site 2").string());
  EXPECT_TRUE(stdfs::exists(www / "site 2/b.txt"));
  // A name that begins with "-" is a file name, never options.
  EXPECT_EQ(h.ok("archive_extract", sftp_args(conn, www / "-x.zip")), (www / "-x").string());
  EXPECT_TRUE(stdfs::exists(www / "-x/a.txt"));
  // pack.tgz holds the single file a.txt, so the answer is that file, placed straight into www,
  // rather than a folder named after the archive.
  EXPECT_EQ(h.ok("archive_extract", sftp_args(conn, www / "pack.tgz")), (www / "a.txt").string());
  // The setup script wrote this name with the shell's '\'' escape. The single quote survives the
  // extraction, and the answer drops only the ".gz".
  EXPECT_EQ(h.ok("archive_extract", sftp_args(conn, www / "it's.txt.gz")), (www / "it's.txt").string());
  put(www / "broken.zip", "no zip");
  auto err = h.err("archive_extract", sftp_args(conn, www / "broken.zip"));
  EXPECT_FALSE(err.empty());
  for (const auto& e : stdfs::directory_iterator(www)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnel-decompression-")) << e.path();
  }
  // No x.rar was ever created, yet the answer is the unsupported-format error, so the name alone
  // decides it.
  EXPECT_EQ(h.err("archive_extract", sftp_args(conn, www / "x.rar")), "Format d'archive non pris en charge");

  // Listed, and extracted into a local folder, through a local copy.
  auto list = h.ok("archive_list", sftp_args(conn, www / "site.zip"));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[1]["name"], "b.txt");
  auto into = fresh_dir("remote-into");
  auto a = sftp_args(conn, www / "site.zip");
  a["into"] = into.string();
  EXPECT_EQ(h.ok("archive_extract", a), (into / "site").string());
  EXPECT_EQ(names_of(into / "site"), (std::vector<std::string>{"a.txt", "b.txt"}));
}

TEST(RemoteExtract, ServerWithoutUnzip) {
  // The session's PATH holds the shell's tools but no unzip.
  auto bin = fresh_dir("no-unzip-bin");
  // Every tool named here is linked from /usr/bin into a folder that becomes the session's whole
  // PATH, so unzip cannot be found while sh, tar and gzip still can.
  for (const char* tool : {"sh", "mkdir", "ls", "wc", "tr", "rm", "mv", "tar", "gzip"}) {
    stdfs::create_symlink(stdfs::path("/usr/bin") / tool, bin / tool);
  }
  Sshd::Options o;
  o.extra = {"SetEnv PATH=" + bin.string()};
  Sshd d(o);
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", d.port(), d.user());
  put(d.root() / "a.txt", "A");
  run_sh("cd '" + d.root().string() + "' && zip -q site.zip a.txt");
  // A zip extracted on a server without unzip is refused with an error that names the missing
  // tool.
  EXPECT_EQ(h.err("archive_extract", sftp_args(conn, d.root() / "site.zip")), "unzip absent du serveur");
}

// Calls remote_unzip_answer directly, with no server: it takes the archive path and the script's
// output and either returns the created path or throws CommandError.
TEST(RemoteExtract, ReadingTheOutput) {
  struct Case {
    const char* path;
    const char* output;
    const char* answer;  // or the error after "!"
  };
  // Traced cases: "/srv/a.zip" with "TARNEL-OK:a" gives "/srv/a". A trailing "\r\n" is dropped,
  // lines before the marker are ignored, and "a.zip" with no folder gives "/a". Blank or empty
  // output gives the generic error. Otherwise the error is the last non-empty line, with its "\r"
  // trimmed.
  const Case cases[] = {
      {"/srv/a.zip", "TARNEL-OK:a\n", "/srv/a"},
      {"/a.zip", "TARNEL-OK:a 2\r\n", "/a 2"},
      {"a.zip", "noise\nTARNEL-OK:a\n", "/a"},
      {"/srv/a.zip", "  \n\t", "!Décompression sur le serveur impossible"},
      {"/srv/a.zip", "", "!Décompression sur le serveur impossible"},
      {"/srv/a.zip", "first\nunzip:  cannot find zipfile directory\r\n\n", "!unzip:  cannot find zipfile directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    std::string want = c.answer;
    // A thrown CommandError is turned into "!" followed by its message, so both outcomes compare
    // against the one expected string.
    try {
      EXPECT_EQ(archive::remote_unzip_answer(c.path, c.output), want);
    } catch (const CommandError& e) {
      EXPECT_EQ("!" + std::string(e.what()), want);
    }
  }
}

}  // namespace
}  // namespace tarnel::test
