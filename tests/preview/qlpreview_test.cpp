// The "qlpreview" responder over a real preview folder, and the "pageweb"
// responder reading a site from a pyftpdlib server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "apercu/quicklook.hpp"
#include "epub_fixture.hpp"
#include "file_body.hpp"
#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"
#include "lib/app.hpp"
#include "app/setup.hpp"
#include "pageweb/pages.hpp"
#include "platform/folders.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

// A request path and the answer it must get.
struct Case {
  // The request path as the responder receives it, still percent-encoded, so the "%2e%2e" and
  // "%2F" cases reach the responder's own decoding.
  std::string path;
  int status;
  // For the 404 and 500 cases the expected type is "text/plain" and the expected body is empty.
  std::string type, body;
};

// The bytes are compared through answer_bytes, so an answer that hands over an open file is judged
// by the file's content, read back with pread, and not by its body field.
template <class Response>
void expect_answer(const Case& c, const Response& r) {
  // Each failure names its path, since one loop runs many cases through here.
  SCOPED_TRACE(c.path);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.content_type, c.type);
  EXPECT_EQ(answer_bytes(r), c.body);
}

// The parent folders are made first, and the stream truncates an existing file, which lets the FTP
// test below change a.css in place.
void put(const stdfs::path& p, const std::string& data) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

TEST(Qlpreview, ServesOnlyRegularFilesInsideThePreviewFolder) {
  auto apercus = apercu::apercus_dir();
  auto book = apercus / "123";
  put(book / "Lecture.html", "<p>lecture</p>");
  put(book / "livre/OEBPS/c1.xhtml", "<html/>");
  put(book / "livre/OEBPS/Chap 1.xhtml", "<html>1</html>");
  put(book / "livre/style", "sans extension");
  put(apercus / "icone/pdf", "une icône");
  // secret.txt sits beside the preview folder, outside it: every route toward it below must answer
  // 404.
  put(apercus.parent_path() / "secret.txt", "hors du dossier");
  // One link leads out of the folder and one back into it; the cases expect the first refused and
  // the second served, so a link is judged by where it leads.
  stdfs::create_symlink(apercus.parent_path() / "secret.txt", book / "livre/lien.txt");
  stdfs::create_symlink(book / "Lecture.html", book / "livre/dedans.html");
  // A named pipe is no regular file; like the folder "/123/livre", it must answer 404.
  ASSERT_EQ(::mkfifo((book / "livre/tube").c_str(), 0600), 0);

  // Doubled slashes and a ".." that stays inside are accepted. An encoded "..", in either letter
  // case, and an encoded "/" that would form an absolute path are refused. "/icone/pdf" lies
  // inside the preview folder, yet it is refused too.
  const Case cases[] = {
      {"/123/Lecture.html", 200, "text/html; charset=utf-8", "<p>lecture</p>"},
      {"//123/Lecture.html", 200, "text/html; charset=utf-8", "<p>lecture</p>"},
      {"/123/livre/../Lecture.html", 200, "text/html; charset=utf-8", "<p>lecture</p>"},
      {"/123/livre/OEBPS/c1.xhtml", 200, "application/xhtml+xml", "<html/>"},
      {"/123/livre/OEBPS/Chap%201.xhtml", 200, "application/xhtml+xml", "<html>1</html>"},
      {"/123/livre/style", 200, "application/octet-stream", "sans extension"},
      {"/123/livre/dedans.html", 200, "text/html; charset=utf-8", "<p>lecture</p>"},
      {"/123/../../secret.txt", 404, "text/plain", ""},
      {"/%2e%2e/secret.txt", 404, "text/plain", ""},
      {"/123/%2E%2E/%2e%2e/secret.txt", 404, "text/plain", ""},
      {"/%2F" + apercus.parent_path().string().substr(1) + "/secret.txt", 404, "text/plain", ""},
      {"/123/livre/lien.txt", 404, "text/plain", ""},
      {"/123/livre", 404, "text/plain", ""},
      {"/", 404, "text/plain", ""},
      {"/999/Lecture.html", 404, "text/plain", ""},
      {"/123/livre/tube", 404, "text/plain", ""},
      {"/icone/pdf", 404, "text/plain", ""},
      {"/icone/", 404, "text/plain", ""},
  };
  for (const auto& c : cases) expect_answer(c, apercu::serve_qlpreview(c.path));
  // The folder is removed so that a plain file can take its place.
  stdfs::remove_all(apercus);

  // A preview folder that cannot be made: 500, and quicklook says why.
  put(apercus, "un fichier à la place du dossier");
  // With a file where the folder should be, the responder answers 500, not 404.
  expect_answer({"/123/Lecture.html", 500, "text/plain", ""}, apercu::serve_qlpreview("/123/Lecture.html"));
  Harness h;
  auto dir = fresh_dir("ql-500");
  write_zip(dir / "b.epub", two_chapter_book());
  // The quicklook command meets the same blocked folder and fails with the system's text for
  // ENOTDIR.
  EXPECT_EQ(h.err("quicklook", Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"},
                                    {"path", (dir / "b.epub").string()}}),
            "Not a directory (os error 20)");
  // The blocking file goes, so the folder can be made again later.
  stdfs::remove(apercus);
}

TEST(Qlpreview, ReadingPageOfAQuicklookIsServed) {
  Harness h;
  auto dir = fresh_dir("ql-book");
  write_zip(dir / "b.epub", two_chapter_book());
  auto address = h.ok("quicklook", Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"},
                                        {"path", (dir / "b.epub").string()}})
                     .get<std::string>();
  auto path = address.substr(std::string("qlpreview://localhost").size());
  auto page = apercu::serve_qlpreview(path);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(answer_bytes(page).find(R"(<a href="livre/OEBPS/c1.xhtml">Début</a>)"), std::string::npos);
  // The folder keeps its trailing slash, so the relative href found in the page can be appended as
  // it stands.
  auto folder = path.substr(0, path.rfind('/') + 1);
  auto chapter1 = apercu::serve_qlpreview(folder + "livre/OEBPS/c1.xhtml");
  EXPECT_EQ(chapter1.status, 200);
  EXPECT_NE(answer_bytes(chapter1).find("<h1>Début</h1>"), std::string::npos);
  // The book's files carry its content policy: its own address only, no
  // connection anywhere.
  auto book = folder.substr(1, folder.size() - 2);
  std::string own = "qlpreview://localhost/" + book + "/";
  EXPECT_EQ(chapter1.policy, "default-src 'none'; script-src " + own + " 'unsafe-inline'; style-src " + own +
                                 " 'unsafe-inline'; img-src " + own + " data:; font-src " + own +
                                 " data:; media-src " + own + "; frame-src " + own +
                                 "; connect-src 'none'; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(page.policy, chapter1.policy);
  // A missing file carries no policy: the policy comes only with a served answer.
  EXPECT_EQ(apercu::serve_qlpreview(folder + "livre/none.xhtml").policy, "");
  // A reading page never serves the book file itself, which lies elsewhere.
  EXPECT_EQ(apercu::serve_qlpreview(folder + "../../../../" + (dir / "b.epub").string()).status, 404);
}

TEST(PagewebFtp, ASiteReadThroughTheFtpClient) {
  Harness h;
  // A live FTP server whose files are laid out under server.root().
  Pyftpd server;
  put(server.root() / "site/index.html", "<p>sur le disque</p>");
  put(server.root() / "site/css/a.css", "p { color: red }");
  // The length is given so the string keeps the bytes after its first NUL; the exact comparison
  // below then shows no byte was changed.
  put(server.root() / "site/img/point.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  put(server.root() / "ailleurs.txt", "hors du site");
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings(ftp::TlsMode::Aucun)));
  auto id = std::to_string(conn);
  // The editor's html stands in for index.html; the other files are fetched over FTP below the
  // root "/site/".
  auto address = h.ok("page_apercu", Json{{"id", "p1"}, {"backend", "ftp:" + id}, {"path", "/site/index.html"},
                                           {"racine", "/site/"}, {"html", "<p>dans l'éditeur</p>"}});
  EXPECT_EQ(address, "pageweb://p1/index.html");

  // index.html answers the editor's text, not the disk's. Leaving the site through ".." gives 403,
  // while a missing file inside it gives 404.
  const Case cases[] = {
      {"/index.html", 200, "text/html; charset=utf-8", "<p>dans l'éditeur</p>"},
      {"/css/a.css", 200, "text/css", "p { color: red }"},
      {"/css/../css/a.css", 200, "text/css", "p { color: red }"},
      {"/img/point.png", 200, "image/png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
      {"/absent.css", 404, "text/plain", ""},
      {"/../ailleurs.txt", 403, "text/plain", ""},
  };
  for (const auto& c : cases) expect_answer(c, pageweb::page_responder(h.app, "p1", c.path));
  // Counts RETR commands in the server's log, one for each file download.
  auto retrieved = [&] {
    int n = 0;
    for (const auto& line : server.commands()) n += line.rfind("RETR ", 0) == 0;
    return n;
  };
  // Files fetched once are answered from memory, even after they changed.
  int before = retrieved();
  put(server.root() / "site/css/a.css", "p { color: blue }");
  // The old content still comes back, with no new download.
  EXPECT_EQ(pageweb::page_responder(h.app, "p1", "/css/a.css").body, "p { color: red }");
  EXPECT_EQ(retrieved(), before);
  // A preview registered again reads the file again.
  h.ok("page_apercu_fermer", Json{{"id", "p1"}});
  // The root is given without its trailing slash here, and the same request paths still resolve.
  h.ok("page_apercu", Json{{"id", "p1"}, {"backend", "ftp:" + id}, {"path", "/site/index.html"},
                           {"racine", "/site"}, {"html", "x"}});
  EXPECT_EQ(pageweb::page_responder(h.app, "p1", "/css/a.css").body, "p { color: blue }");
  // Exactly one new RETR, since only a.css was asked for after the preview was registered again.
  EXPECT_EQ(retrieved(), before + 1);

  // A connection that is not open answers 404.
  h.ok("page_apercu", Json{{"id", "p2"}, {"backend", "ftp:" + std::to_string(conn + 50)},
                           {"path", "/site/index.html"}, {"racine", "/site"}, {"html", "x"}});
  // Registering on a connection that is not open succeeds; it is the request that fails.
  EXPECT_EQ(pageweb::page_responder(h.app, "p2", "/css/a.css").status, 404);
}

}  // namespace
}  // namespace tarnel::test

namespace tarnel::test {
namespace {

TEST(Quicklook, ABookOnAnFtpSiteIsReadFromItsLocalCopy) {
  Harness h;
  Pyftpd server;
  stdfs::create_directories(server.root() / "livres");
  write_zip(server.root() / "livres" / "Roman.epub", two_chapter_book());
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings(ftp::TlsMode::Aucun)));
  auto address = h.ok("quicklook", Json{{"protocol", "ftp"}, {"conn", conn}, {"label", "Mon serveur"},
                                        {"path", "/livres/Roman.epub"}})
                     .get<std::string>();
  auto path = address.substr(std::string("qlpreview://localhost").size());
  auto page = apercu::serve_qlpreview(path);
  ASSERT_EQ(page.status, 200) << address;
  EXPECT_NE(answer_bytes(page).find(R"(<a href="livre/OEBPS/c2.xhtml">Suite</a>)"), std::string::npos);
  // The fetched book is kept under the cache's "ouverts" folder, by label and remote path, with
  // the label's space turned into an underscore: "Mon serveur" becomes "Mon_serveur".
  EXPECT_TRUE(stdfs::is_regular_file(folders::cache_dir() / "ouverts" / "Mon_serveur" / "livres" / "Roman.epub"));
  // A connection that is not open: the fetch's error, and no book folder.
  auto before = std::distance(stdfs::directory_iterator(apercu::apercus_dir()), stdfs::directory_iterator());
  // The fetch's own message is what the command answers.
  EXPECT_EQ(h.err("quicklook", Json{{"protocol", "ftp"}, {"conn", conn + 9}, {"label", "x"}, {"path", "/a.epub"}}),
            "Connexion fermée");
  // Counting entries before and after shows that the failed fetch made no book folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(apercu::apercus_dir()), stdfs::directory_iterator()), before);
}

}  // namespace
}  // namespace tarnel::test

namespace tarnel::test {
namespace {

TEST(Quicklook, StartUpDiscardsTheBooksOfTheLastRun) {
  Harness h;
  auto dir = fresh_dir("restart");
  write_zip(dir / "b.epub", two_chapter_book());
  auto address = h.ok("quicklook", Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"},
                                        {"path", (dir / "b.epub").string()}})
                     .get<std::string>();
  auto path = address.substr(std::string("qlpreview://localhost").size());
  // The book is served before the restart, so the 404 below comes from set-up and not from a book
  // that was never there.
  ASSERT_EQ(apercu::serve_qlpreview(path).status, 200);
  // Set-up runs again over the same app, as a new start would; its stderr is captured to keep the
  // test's output quiet.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(app_setup(h.app));
  testing::internal::GetCapturedStderr();
  // The whole "apercus" folder goes, so the earlier address now answers 404.
  EXPECT_FALSE(stdfs::exists(folders::cache_dir() / "apercus"));
  EXPECT_EQ(apercu::serve_qlpreview(path).status, 404);
  // The folder comes back when asked for.
  EXPECT_TRUE(stdfs::is_directory(apercu::apercus_dir()));
}

}  // namespace
}  // namespace tarnel::test
