// `search_files` on a server: the line run by OpenSSH's sshd (with ripgrep,
// and in sessions without it), and the FTP branch through the mirror on
// pyftpdlib.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "ftp_command_fixture.hpp"
#include "ftp/mirror.hpp"
#include "search/mirror_search.hpp"
#include "search_fixture.hpp"
#include "sftp/limits.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

Json remote_args(const std::string& protocol, std::uint32_t conn, const std::string& root, const std::string& pattern,
                 bool regex = false) {
  return {{"protocol", protocol}, {"conn", conn}, {"root", root}, {"pattern", pattern}, {"regex", regex}};
}

// "path:line:text" of each hit, in the order received.
std::vector<std::string> lines_of(const Json& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) {
    out.push_back(h.at("path").get<std::string>() + ":" + std::to_string(h.at("line").get<std::uint32_t>()) + ":" +
                  h.at("text").get<std::string>());
  }
  return out;
}

using Lines = std::vector<std::string>;

void write_tree(const sfs::path& r) {
  put_file(r / "site/src/app.c", "int abc;\nint a.c;\n");
  put_file(r / "site/.hidden/h.txt", "  int a.c = 2;\n");
  put_file(r / "site/.git/config", "a.c\n");
  put_file(r / "site/node_modules/m.js", "a.c\n");
  put_file(r / "site/it's $(touch x)/q.txt", "a.c\n");
}

// sshd whose sessions find only the given programs on their PATH.
class SftpSearch : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    auto bin = fresh_dir("search-bin");
    std::vector<const char*> tools{"grep", "head"};
    if (GetParam()) tools.push_back("rg");
    for (const char* t : tools) sfs::create_symlink(sfs::path("/usr/bin") / t, bin / t);
    d = std::make_unique<Sshd>(Sshd::Options{{}, "", {"SetEnv PATH=" + bin.string()}});
    write_tree(d->root());
    conn = connect_key(h, "k", d->port(), d->user());
    root = (d->root() / "site").string();
  }
  Json search(const std::string& at, const std::string& pattern, bool regex = false) {
    return h.ok("search_files", remote_args("sftp", conn, at, pattern, regex));
  }

  Harness h;
  std::unique_ptr<Sshd> d;
  std::uint32_t conn = 0;
  std::string root;
};

TEST_P(SftpSearch, FixedAndRegexPatterns) {
  // Either tool: fixed text, expression, hidden files searched, ".git" and
  // "node_modules" left out, the root's trailing "/" dropped from paths.
  auto sorted = [](Lines l) {
    std::sort(l.begin(), l.end());
    return l;
  };
  EXPECT_EQ(sorted(lines_of(search(root + "/", "a.c"))),
            (Lines{root + "/.hidden/h.txt:1:  int a.c = 2;", root + "/it's $(touch x)/q.txt:1:a.c",
                   root + "/src/app.c:2:int a.c;"}));
  // A root the shell would read as code is one quoted word.
  const std::string quoted = root + "/it's $(touch x)";
  EXPECT_EQ(lines_of(search(quoted, "a.c")), (Lines{quoted + "/q.txt:1:a.c"}));
  EXPECT_FALSE(sfs::exists(d->root() / "site/x"));
  EXPECT_EQ(lines_of(search(root + "/src", "a.c", true)), (Lines{root + "/src/app.c:1:int abc;", root + "/src/app.c:2:int a.c;"}));
  // Nothing on the server is an error: a missing folder, a bad pattern.
  EXPECT_EQ(search(root + "/absent", "a.c"), Json::array());
  EXPECT_EQ(search(root, "(", true), Json::array());
  EXPECT_EQ(search(root + "/src", "it's $(touch x)"), Json::array());
  EXPECT_FALSE(sfs::exists(d->root() / "site/src/x"));
  EXPECT_EQ(h.err("search_files", remote_args("sftp", 999, root, "a")), "Connexion fermée");
}

INSTANTIATE_TEST_SUITE_P(Tools, SftpSearch, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Ripgrep" : "GrepOnly"; });

class FtpSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    put_ftp_client("f", server.port(), "aucun");
    conn = ftp_connect_ok(h, "f");
  }
  std::vector<Json> mirror_events() const {
    std::vector<Json> out;
    for (const auto& [name, payload] : h.shell.events) {
      if (name == "ftp-miroir") out.push_back(Json::parse(payload));
    }
    return out;
  }

  Pyftpd server;
  Harness h;
  std::uint32_t conn = 0;
};

TEST_F(FtpSearch, HitsCarryServerPaths) {
  put_file(server.root() / "www/inc/db.php", "<?php\n$password = 'x';\n");
  put_file(server.root() / "index.php", "<?php echo 'Password';\n");
  EXPECT_EQ(lines_of(h.ok("search_files", remote_args("ftp", conn, "/www/", "password"))),
            (Lines{"/www/inc/db.php:2:$password = 'x';"}));
  EXPECT_EQ(lines_of(h.ok("search_files", remote_args("ftp", conn, "/", "password"))),
            (Lines{"/index.php:1:<?php echo 'Password';", "/www/inc/db.php:2:$password = 'x';"}));
  auto events = mirror_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Json{{"label", "Serveur f"}, {"fetched", 1}, {"scanned", 1}, {"done", true}}));
  EXPECT_EQ(events[1], (Json{{"label", "Serveur f"}, {"fetched", 1}, {"scanned", 2}, {"done", true}}));
  EXPECT_TRUE(sfs::exists(ftp::mirror_folder("f") / "www/inc/db.php"));
}

TEST_F(FtpSearch, BadPatternFailsAfterTheMirror) {
  put_file(server.root() / "www/a.txt", "a\n");
  auto err = h.err("search_files", remote_args("ftp", conn, "/www", "(", true));
  EXPECT_EQ(err.rfind("Expression régulière invalide : ", 0), 0u) << err;
  auto events = mirror_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["done"], true);
  EXPECT_TRUE(sfs::exists(ftp::mirror_folder("f") / "www/a.txt"));
}

TEST_F(FtpSearch, ClosedConnectionRunsNoMirror) {
  h.ok("ftp_disconnect", {{"conn", conn}});
  EXPECT_EQ(h.err("search_files", remote_args("ftp", conn, "/www", "a")), "Connexion fermée");
  EXPECT_TRUE(mirror_events().empty());
  EXPECT_FALSE(sfs::exists(ftp::mirror_folder("f")));
}

// One table of patterns run in the four scopes: a local folder, the mirror
// of an FTP site, an SFTP server with ripgrep and one whose sessions have
// only grep. Anchors hold at every line, middle lines and CRLF lines
// included, and all four answer the same lines.
class ScopesAgree : public ::testing::Test {
 protected:
  static constexpr const char* kLf = "first line\nhello world\nsay hello world\nx 1234\nx 1234 y\nend 1234\ncost 5$\n";
  static constexpr const char* kCrlf = "crlf first\r\nhello world\r\nx 1234\r\nhello world!\r\nprice 5$\r\nlast 1234";

  static Sshd::Options grep_only() {
    auto bin = fresh_dir("scopes-bin");
    for (const char* t : {"grep", "head"}) sfs::create_symlink(sfs::path("/usr/bin") / t, bin / t);
    return Sshd::Options{{}, "", {"SetEnv PATH=" + bin.string()}};
  }

  void SetUp() override {
    for (const auto& at : {local, ftp.root() / "www", sshd.root() / "www", grep_sshd.root() / "www"}) {
      put_file(at / "lf.txt", kLf);
      put_file(at / "sub/crlf.txt", kCrlf);
    }
    put_ftp_client("f", ftp.port(), "aucun");
    ftp_conn = ftp_connect_ok(h, "f");
    sftp_conn = connect_key(h, "k", sshd.port(), sshd.user());
    grep_conn = connect_key(h, "g", grep_sshd.port(), grep_sshd.user());
  }

  // "file:line:text" below the searched root, sorted (the server's order is
  // its own).
  Lines found(const Json& args, const std::string& root) {
    Lines out;
    for (const auto& line : lines_of(h.ok("search_files", args))) {
      EXPECT_EQ(line.rfind(root + "/", 0), 0u) << line;
      out.push_back(line.substr(root.size() + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  Harness h;
  sfs::path local = fresh_dir("scopes");
  Pyftpd ftp;
  Sshd sshd;
  Sshd grep_sshd{grep_only()};
  std::uint32_t ftp_conn = 0;
  std::uint32_t sftp_conn = 0;
  std::uint32_t grep_conn = 0;
};

TEST_F(ScopesAgree, AnchorsApplyPerLineInEveryScope) {
  struct Row {
    const char* pattern;
    bool regex;
    Lines want;
  };
  const std::vector<Row> rows{
      {"^hello world", true, {"lf.txt:2:hello world", "sub/crlf.txt:2:hello world", "sub/crlf.txt:4:hello world!"}},
      {"hello world$", true, {"lf.txt:2:hello world", "lf.txt:3:say hello world", "sub/crlf.txt:2:hello world"}},
      {"^hello world$", true, {"lf.txt:2:hello world", "sub/crlf.txt:2:hello world"}},
      {"1234$", true, {"lf.txt:4:x 1234", "lf.txt:6:end 1234", "sub/crlf.txt:3:x 1234", "sub/crlf.txt:6:last 1234"}},
      {"^x 1234$", true, {"lf.txt:4:x 1234", "sub/crlf.txt:3:x 1234"}},
      {"^(say|end) ", true, {"lf.txt:3:say hello world", "lf.txt:6:end 1234"}},
      {"^crlf", true, {"sub/crlf.txt:1:crlf first"}},
      {"d!$", true, {"sub/crlf.txt:4:hello world!"}},
      // A "$" inside a bracket expression or escaped is a character.
      {"[$]", true, {"lf.txt:7:cost 5$", "sub/crlf.txt:5:price 5$"}},
      {"5\\$$", true, {"lf.txt:7:cost 5$", "sub/crlf.txt:5:price 5$"}},
      {"(1234|first)$", true, {"lf.txt:4:x 1234", "lf.txt:6:end 1234", "sub/crlf.txt:1:crlf first",
                               "sub/crlf.txt:3:x 1234", "sub/crlf.txt:6:last 1234"}},
      // Without the switch the anchors are characters like the others.
      {"^hello", false, {}},
      {"1234$", false, {}},
      {"5$", false, {"lf.txt:7:cost 5$", "sub/crlf.txt:5:price 5$"}},
      {"hello world", false,
       {"lf.txt:2:hello world", "lf.txt:3:say hello world", "sub/crlf.txt:2:hello world",
        "sub/crlf.txt:4:hello world!"}},
  };
  const std::string local_root = local.string();
  const std::string remote_sftp = (sshd.root() / "www").string();
  const std::string remote_grep = (grep_sshd.root() / "www").string();
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.pattern) + (r.regex ? " (regex)" : ""));
    EXPECT_EQ(found(remote_args("local", 0, local_root, r.pattern, r.regex), local_root), r.want) << "local";
    EXPECT_EQ(found(remote_args("ftp", ftp_conn, "/www", r.pattern, r.regex), "/www"), r.want) << "mirror";
    EXPECT_EQ(found(remote_args("sftp", sftp_conn, remote_sftp, r.pattern, r.regex), remote_sftp), r.want)
        << "sftp";
    EXPECT_EQ(found(remote_args("sftp", grep_conn, remote_grep, r.pattern, r.regex), remote_grep), r.want)
        << "sftp, grep";
  }
}

// The mirror never follows a link: a folder holding a link to its parent
// gives the hits of its own files only.
TEST_F(FtpSearch, FolderHoldingALinkToItsParentGivesItsOwnHitsOnly) {
  put_file(server.root() / "keep-me.txt", "needle outside\n");
  put_file(server.root() / "other/keep2.txt", "needle further\n");
  put_file(server.root() / "site/f.txt", "needle inside\n");
  sfs::create_directory_symlink("..", server.root() / "site/up");
  EXPECT_EQ(lines_of(h.ok("search_files", remote_args("ftp", conn, "/site", "needle"))),
            (Lines{"/site/f.txt:1:needle inside"}));
}

// A server whose tree never ends: the search ends with the depth limit's text.
TEST(FtpSearchEndless, EndsAtTheDepthLimit) {
  auto saved = sftp::limits();
  auto lowered = saved;
  lowered.max_depth = 10;
  sftp::set_limits(lowered);
  Harness h;
  ScriptedFtpd server({"--endless-tree", "--retr-size", "1"});
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings()));
  EXPECT_EQ(h.err("search_files", remote_args("ftp", conn, "/", "x")),
            "Arborescence trop profonde : plus de 10 niveaux de dossiers.");
  sftp::set_limits(saved);
}

TEST(MirrorHits, RerootByByteCount) {
  std::vector<search::SearchHit> hits{{"/cache/m/www/inc/db.php", 3, "t"}, {"/cache/m/www/a", 1, ""}};
  auto out = search::reroot_mirror_hits(hits, "/cache/m/www/", "/www");
  EXPECT_EQ(out[0].path, "/www/inc/db.php");
  EXPECT_EQ(out[0].line, 3u);
  EXPECT_EQ(out[1].path, "/www/a");
  EXPECT_EQ(search::reroot_mirror_hits(hits, "/cache/m/www", "")[0].path, "/inc/db.php");
}

}  // namespace
