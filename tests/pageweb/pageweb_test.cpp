// The page preview server: registering previews with page_apercu, and the
// answers of the "pageweb" scheme's responder for real files on the local
// disk and on an SFTP server (OpenSSH's sshd).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "apercu/urls.hpp"
#include "pageweb/pages.hpp"
#include "sftp_fixture.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using pageweb::page_responder;
using pageweb::PageResponse;

void put(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

Json preview(const std::string& id, const std::string& backend, const std::string& path, const std::string& racine,
             const std::string& html = "<p>page</p>") {
  return Json{{"id", id}, {"backend", backend}, {"path", path}, {"racine", racine}, {"html", html}};
}

// Every answer carries exactly these two headers.
void expect_headers(const PageResponse& r) {
  auto hs = r.headers();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0], (std::pair<std::string, std::string>{"Content-Type", r.content_type}));
  EXPECT_EQ(hs[1], (std::pair<std::string, std::string>{"Cache-Control", "no-store"}));
}

TEST(PageApercu, IdAndBackendChecks) {
  Harness h;
  struct Case {
    std::string id, backend, error;  // error empty: accepted
  };
  const Case cases[] = {
      {"p1", "local", ""},
      {"0az9", "sftp:7", ""},  // no connection 7 exists: not looked up
      {"p1", "ftp:4294967295", ""},
      {"P1", "local", "Identifiant d'aperçu invalide"},
      {"p-1", "local", "Identifiant d'aperçu invalide"},
      {"", "local", "Identifiant d'aperçu invalide"},
      {"p1", "sftp:x", "Emplacement inconnu : sftp:x"},
      {"p1", "sftp:", "Emplacement inconnu : sftp:"},
      {"p1", "local:1", "Emplacement inconnu : local:1"},
      {"p1", "Local", "Emplacement inconnu : Local"},
      {"p1", "sftp:4294967296", "Emplacement inconnu : sftp:4294967296"},
      {"p1", "sftp:-1", "Emplacement inconnu : sftp:-1"},
      {"p1", "sftp:+1", "Emplacement inconnu : sftp:+1"},
      {"p1", "ftp:1:2", "Emplacement inconnu : ftp:1:2"},
      {"p1", "", "Emplacement inconnu : "},
  };
  for (const auto& c : cases) {
    auto out = h.call("page_apercu", preview(c.id, c.backend, "/var/www/index.html", "/var/www"));
    ASSERT_TRUE(out.done);
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.id << " " << c.backend << ": " << out.error;
    } else {
      EXPECT_EQ(out.error, c.error) << c.id << " " << c.backend;
    }
  }
  // Closing never fails, even for an id never registered.
  EXPECT_EQ(h.ok("page_apercu_fermer", Json{{"id", "nothing"}}), Json(nullptr));
  EXPECT_EQ(h.ok("page_apercu_fermer", Json{{"id", "P-1"}}), Json(nullptr));
}

TEST(PageApercu, AddressAndRootFolder) {
  struct Case {
    std::string racine, path, address;
  };
  const Case cases[] = {
      {"/var/www/", "/var/www/site/index.html", "site/index.html"},
      {"/var/www", "/var/www/index.html", "index.html"},
      {"/", "/var/www/a.html", "var/www/a.html"},
      {"///", "/var/www/a.html", "var/www/a.html"},
      {"/srv", "/var/www/a.html", "a.html"},         // not under the root: the page's folder
      {"/var/www", "/var/wwwx/a.html", "a.html"},    // a prefix only counts before a "/"
      {"", "/index.html", "index.html"},
      {"", "/srv/site/b.htm", "b.htm"},
      {"", "page.html", "page.html"},
      {"/s", "/s/dossier été/é t&x.html", "dossier%20%C3%A9t%C3%A9/%C3%A9%20t%26x.html"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.ok("page_apercu", preview("p1", "local", c.path, c.racine)), Json("pageweb://p1/" + c.address))
        << c.racine << " " << c.path;
  }
}

TEST(UrlHelpers, DecodeEncodeAndMediaTypes) {
  struct Dec {
    std::string in, out;
  };
  for (const auto& c : std::vector<Dec>{{"a%20b", "a b"},
                                        {"%C3%A9%c3%a9", "éé"},
                                        {"100%", "100%"},
                                        {"%zz%4", "%zz%4"},
                                        {"%FF", "\xEF\xBF\xBD"},
                                        {"%2e%2E", ".."}}) {
    EXPECT_EQ(apercu::percent_decode(c.in), c.out) << c.in;
  }
  EXPECT_EQ(apercu::join_url_path("/a b//c/"), "/a%20b//c/");
  EXPECT_EQ(apercu::join_url_path(""), "");
  EXPECT_EQ(apercu::join_url_path("ü~-._"), "%C3%BC~-._");
  struct Mime {
    std::string ext, type;
  };
  for (const auto& c : std::vector<Mime>{{"JPG", "image/jpeg"},
                                         {"html", "text/html; charset=utf-8"},
                                         {"css", "text/css"},
                                         {"Woff2", "font/woff2"},
                                         {"", "application/octet-stream"},
                                         {"docx", "application/octet-stream"}}) {
    EXPECT_EQ(apercu::mime_for_extension(c.ext), c.type) << c.ext;
  }
}

TEST(NormalizePagePath, Table) {
  struct Case {
    std::string root, rel;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"/var/www", "css/site.css", "/var/www/css/site.css"},
      {"/var/www/", "css/../style.css", "/var/www/style.css"},
      {"/var/www", "./a//b/./c", "/var/www/a/b/c"},
      {"/var/www", "", "/var/www"},
      {"/", "", ""},
      {"", "x", "/x"},
      {"/", "etc/x", "/etc/x"},
      {"/var/www", "../x", std::nullopt},
      {"/var/www", "a/../../x", std::nullopt},
      {"/var/www", "a/b/../../..", std::nullopt},
      {"/var/www", "a/..", "/var/www"},
  };
  for (const auto& c : cases) EXPECT_EQ(pageweb::normalize_page_path(c.root, c.rel), c.out) << c.root << " " << c.rel;
}

// A site in a folder, and a file beside it that must never be served.
struct LocalSite {
  stdfs::path parent = fresh_dir("pageweb");
  stdfs::path root = parent / "site";
  LocalSite() {
    put(root / "index.html", "<p>on disk</p>");
    put(root / "css/site.css", "body{color:red}");
    put(root / "img/logo.PNG", std::string("\x89PNG\r\n\x1a\n", 8));
    put(root / "v1.2/page", "plain");
    put(root / "café.txt", "accent");
    put(root / "sub/page.html", "<p>sub</p>");
    put(parent / "secret.txt", "secret");
    // Links are resolved: only what stays inside the site is served.
    stdfs::create_directory_symlink(parent, root / "out");
    stdfs::create_directory_symlink("/etc", root / "etc");
    stdfs::create_symlink(parent / "secret.txt", root / "secret-link.txt");
    stdfs::create_symlink("css/site.css", root / "inside-link.css");
    stdfs::create_directory_symlink(root / "css", root / "styles");
    ::mkfifo((root / "pipe").c_str(), 0600);
  }
};

TEST(PageResponder, LocalAnswers) {
  Harness h;
  LocalSite site;
  auto r = site.root.string();
  h.ok("page_apercu", preview("p1", "local", r + "/index.html", r, "<p>registered</p>"));
  struct Case {
    std::string host, path;
    int status;
    std::string type, body;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"", "/p1/index.html", 200, html, "<p>registered</p>"},
      {"", "/p1//index.html", 200, html, "<p>registered</p>"},
      {"", "/p1/./index.html", 200, html, "<p>on disk</p>"},  // not the page's own path: fetched
      {"", "/p1/css/site.css", 200, "text/css", "body{color:red}"},
      {"", "/p1/css/../css/site.css", 200, "text/css", "body{color:red}"},
      {"", "/p1/img/logo.PNG", 200, "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
      {"", "/p1/v1.2/page", 200, "application/octet-stream", "plain"},  // the last "." of the whole path
      {"", "/p1/caf%C3%A9.txt", 200, "text/plain; charset=utf-8", "accent"},
      {"", "/p1/sub/page.html", 200, html, "<p>sub</p>"},
      {"", "/p1/../secret.txt", 403, "text/plain", ""},
      {"", "/p1/a/../../secret.txt", 403, "text/plain", ""},
      {"", "/p1/%2E%2E/secret.txt", 403, "text/plain", ""},
      {"", "/p1/sub/..%2F..%2Fsecret.txt", 403, "text/plain", ""},
      {"", "/p1/out/secret.txt", 404, "text/plain", ""},
      {"", "/p1/etc/hostname", 404, "text/plain", ""},
      {"", "/p1/secret-link.txt", 404, "text/plain", ""},
      {"", "/p1/out/site/index.html", 200, html, "<p>on disk</p>"},  // back inside
      {"", "/p1/inside-link.css", 200, "text/css", "body{color:red}"},
      {"", "/p1/styles/site.css", 200, "text/css", "body{color:red}"},
      {"", "/p1/pipe", 404, "text/plain", ""},
      {"", "/p1", 404, "text/plain", ""},
      {"", "/", 404, "text/plain", ""},
      {"", "/zz/index.html", 404, "text/plain", ""},
      {"", "/p1/missing.css", 404, "text/plain", ""},
      {"", "/p1/css", 404, "text/plain", ""},  // a folder
      {"", "/p1/", 404, "text/plain", ""},     // the root folder itself
      // Host form: the id is the host, the whole path is the request.
      {"p1", "/index.html", 200, html, "<p>registered</p>"},
      {"p1", "/css/site.css", 200, "text/css", "body{color:red}"},
      {"p1", "/../secret.txt", 403, "text/plain", ""},
      {"zz", "/index.html", 404, "text/plain", ""},
      // Hosts ending in "localhost" take the path form.
      {"pageweb.localhost", "/p1/css/site.css", 200, "text/css", "body{color:red}"},
      {"localhost", "/p1/index.html", 200, html, "<p>registered</p>"},
      {"pageweb.localhost", "/css/site.css", 404, "text/plain", ""},
  };
  for (const auto& c : cases) {
    auto a = page_responder(h.app, c.host, c.path);
    EXPECT_EQ(a.status, c.status) << c.host << c.path;
    EXPECT_EQ(a.content_type, c.type) << c.host << c.path;
    EXPECT_EQ(a.body, c.body) << c.host << c.path;
    expect_headers(a);
  }
}

TEST(PageResponder, CacheAndSecondRegistration) {
  Harness h;
  LocalSite site;
  auto r = site.root.string();
  h.ok("page_apercu", preview("p1", "local", r + "/index.html", r, "<p>un</p>"));
  EXPECT_EQ(page_responder(h.app, "p1", "/css/site.css").body, "body{color:red}");

  // Changed on disk: still answered from memory.
  put(site.root / "css/site.css", "body{color:blue}");
  EXPECT_EQ(page_responder(h.app, "p1", "/css/site.css").body, "body{color:red}");

  // A second registration replaces the text only: its path, root, back end
  // and cache stay (the answer is still made from the arguments given).
  auto other = fresh_dir("pageweb-other");
  put(other / "o.html", "x");
  EXPECT_EQ(h.ok("page_apercu", preview("p1", "sftp:3", (other / "o.html").string(), other.string(), "<p>deux</p>")),
            Json("pageweb://p1/o.html"));
  EXPECT_EQ(page_responder(h.app, "p1", "/index.html").body, "<p>deux</p>");
  EXPECT_EQ(page_responder(h.app, "p1", "/css/site.css").body, "body{color:red}");
  EXPECT_EQ(page_responder(h.app, "p1", "/o.html").status, 404);  // still the local site
  EXPECT_EQ(page_responder(h.app, "p1", "/v1.2/page").body, "plain");

  // Closed: every request answers 404; registered again, files are read afresh.
  h.ok("page_apercu_fermer", Json{{"id", "p1"}});
  EXPECT_EQ(page_responder(h.app, "p1", "/index.html").status, 404);
  EXPECT_EQ(page_responder(h.app, "p1", "/css/site.css").status, 404);
  h.ok("page_apercu", preview("p1", "local", r + "/index.html", r, "<p>trois</p>"));
  EXPECT_EQ(page_responder(h.app, "p1", "/css/site.css").body, "body{color:blue}");

  // Previews are independent of each other.
  h.ok("page_apercu", preview("p2", "local", r + "/sub/page.html", r + "/sub", "<p>p2</p>"));
  EXPECT_EQ(page_responder(h.app, "p2", "/page.html").body, "<p>p2</p>");
  EXPECT_EQ(page_responder(h.app, "p2", "/../index.html").status, 403);
  EXPECT_EQ(page_responder(h.app, "p1", "/index.html").body, "<p>trois</p>");
}

TEST(PageResponder, RootIsTheWholeDisk) {
  Harness h;
  LocalSite site;
  auto page = (site.root / "index.html").string();
  // Root "/": the page path is the absolute path without its leading "/".
  auto address = h.ok("page_apercu", preview("p1", "local", page, "/")).get<std::string>();
  EXPECT_EQ(address, "pageweb://p1/" + apercu::join_url_path(page.substr(1)));
  EXPECT_EQ(page_responder(h.app, "p1", "/" + page.substr(1)).body, "<p>page</p>");
  EXPECT_EQ(page_responder(h.app, "p1", (site.parent / "secret.txt").string()).body, "secret");
  EXPECT_EQ(page_responder(h.app, "p1", "/../etc").status, 403);
}

TEST(PageResponder, ClosedAndMissingConnections) {
  Harness h;
  h.ok("page_apercu", preview("s1", "sftp:42", "/srv/index.html", "/srv"));
  h.ok("page_apercu", preview("f1", "ftp:1", "/srv/index.html", "/srv"));
  for (const char* id : {"s1", "f1"}) {
    EXPECT_EQ(page_responder(h.app, id, "/index.html").status, 200) << id;  // the own text needs no connection
    auto r = page_responder(h.app, id, "/style.css");
    EXPECT_EQ(r.status, 404) << id;
    EXPECT_EQ(r.body, "") << id;  // the error text is not sent
  }
}

TEST(PageResponder, SftpSite) {
  Sshd d;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", d.port(), d.user());
  auto root = d.root() / "www";
  put(root / "index.html", "<p>remote</p>");
  put(root / "css/site.css", "h1{}");
  put(d.root() / "secret.txt", "secret");
  auto backend = "sftp:" + std::to_string(conn);
  EXPECT_EQ(h.ok("page_apercu", preview("r1", backend, (root / "index.html").string(), root.string() + "/")),
            Json("pageweb://r1/index.html"));
  auto css = page_responder(h.app, "r1", "/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.content_type, "text/css");
  EXPECT_EQ(css.body, "h1{}");
  EXPECT_EQ(page_responder(h.app, "r1", "/./index.html").body, "<p>remote</p>");
  EXPECT_EQ(page_responder(h.app, "r1", "/missing.js").status, 404);
  EXPECT_EQ(page_responder(h.app, "r1", "/../secret.txt").status, 403);
  // Cached: answered after the file changed and even after the connection ended.
  put(root / "css/site.css", "h2{}");
  h.ok("sftp_disconnect", Json{{"conn", conn}});
  EXPECT_EQ(page_responder(h.app, "r1", "/css/site.css").body, "h1{}");
  EXPECT_EQ(page_responder(h.app, "r1", "/index.html").body, "<p>page</p>");
  EXPECT_EQ(page_responder(h.app, "r1", "/img.png").status, 404);
}

}  // namespace
}  // namespace tarnel::test

namespace tarnel::test {
namespace {

// A large file of a site is answered from the file itself, read in pieces by
// the host: serving 512 MiB leaves the resident memory where it was.
TEST(PageResponder, LargeFilesAreServedFromTheFile) {
  Harness h;
  auto root = fresh_dir("pageweb-large");
  put(root / "index.html", "<p>x</p>");
  auto big = root / "video.mp4";
  {
    // Sparse: 512 MiB long, a few bytes written at both ends.
    std::ofstream f(big, std::ios::binary);
    f << "start";
    f.seekp((512ll << 20) - 3);
    f << "end";
  }
  ASSERT_EQ(stdfs::file_size(big), 512ull << 20);
  h.ok("page_apercu", preview("p1", "local", (root / "index.html").string(), root.string()));

  reset_peak_resident();
  long before = peak_resident_kib();
  ASSERT_GT(before, 0);
  auto r = page_responder(h.app, "p1", "/video.mp4");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "video/mp4");
  expect_headers(r);
  ASSERT_TRUE(r.file.has_value());
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.file->size, 512ull << 20);
  // Read as the hosts do, one piece after the other.
  std::vector<char> piece(65536);
  std::uint64_t at = 0;
  std::string head, tail;
  while (at < r.file->size) {
    ssize_t k = ::pread(r.file->fd->get(), piece.data(), piece.size(), static_cast<off_t>(at));
    ASSERT_GT(k, 0);
    if (at == 0) head.assign(piece.data(), 5);
    at += static_cast<std::uint64_t>(k);
    if (at == r.file->size) tail.assign(piece.data() + k - 3, 3);
  }
  EXPECT_EQ(head, "start");
  EXPECT_EQ(tail, "end");
  EXPECT_LT(peak_resident_kib() - before, 64 * 1024) << "the file was held in memory";

  // Not kept: a large file changed on disk is answered as it is now, while a
  // small one stays as first read.
  {
    std::ofstream f(big, std::ios::binary | std::ios::in | std::ios::out);
    f << "START";
  }
  auto again = page_responder(h.app, "p1", "/video.mp4");
  ASSERT_TRUE(again.file.has_value());
  char first[5];
  ASSERT_EQ(::pread(again.file->fd->get(), first, 5, 0), 5);
  EXPECT_EQ(std::string(first, 5), "START");
}

}  // namespace
}  // namespace tarnel::test
