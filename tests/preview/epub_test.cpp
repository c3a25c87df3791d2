// The EPUB reader: `quicklook` on books made with python3's zipfile, the
// unpacking of their members, the reading page's table of contents and the
// text helpers it is written with.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "apercu/epub.hpp"
#include "apercu/quicklook.hpp"
#include "apercu/urls.hpp"
#include "epub_fixture.hpp"
#include "lib/command.hpp"
#include "platform/folders.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using apercu::epub_to_html;

// The arguments of a `quicklook` call for a file on this machine: the "local" protocol, a null
// connection, and the path passed through unchanged.
Json quicklook_args(const std::string& path) {
  return Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", path}};
}

// The error text of epub_to_html, or "" when it succeeded.
std::string epub_error(const stdfs::path& book, const stdfs::path& out) {
  // Only CommandError is caught here, so any other exception leaves the test as a failure instead
  // of being turned into an error text.
  try {
    epub_to_html(book, out);
    return "";
  } catch (const CommandError& e) {
    return e.what();
  }
}

// Makes the book and unpacks it into a fresh folder; answers the folder.
stdfs::path unpack(const std::string& name, const Json& members) {
  auto dir = fresh_dir(name);
  write_zip(dir / "livre.epub", members);
  auto out = dir / "out";
  stdfs::create_directories(out);
  // EXPECT rather than ASSERT because gtest's ASSERT macros return from the enclosing function and
  // so only compile in functions returning void; the returned name is the reading page, relative
  // to `out`.
  EXPECT_EQ(epub_to_html(dir / "livre.epub", out), "Lecture.html");
  return out;
}

TEST(Quicklook, OnlyEpubBooksAndNothingMadeForOthers) {
  Harness h;
  auto dir = fresh_dir("names");
  // The upper-case ".EPUB" checks that the extension is matched without regard to case.
  write_zip(dir / "Livre.EPUB", two_chapter_book());
  auto address = h.ok("quicklook", quicklook_args((dir / "Livre.EPUB").string())).get<std::string>();
  ASSERT_TRUE(address.starts_with("qlpreview://localhost/")) << address;
  ASSERT_TRUE(address.ends_with("/Lecture.html")) << address;
  auto n = address.substr(22, address.size() - 22 - 13);
  EXPECT_EQ(n.find_first_not_of("0123456789"), std::string::npos) << n;
  // The folder named in the address holds the reading page, and beside it the unpacked members
  // under "livre/".
  EXPECT_TRUE(stdfs::is_regular_file(folders::cache_dir() / "apercus" / n / "Lecture.html"));
  EXPECT_TRUE(stdfs::is_regular_file(folders::cache_dir() / "apercus" / n / "livre/OEBPS/c1.xhtml"));
  // A second call makes a book folder of its own.
  auto again = h.ok("quicklook", quicklook_args((dir / "Livre.EPUB").string())).get<std::string>();
  // A second call on the same file gets a different address, because it gets a folder of its own.
  EXPECT_NE(again, address);

  // Clearing the cache here lets the check below prove that the refused calls created no folder at
  // all.
  stdfs::remove_all(folders::cache_dir() / "apercus");
  // Every one of these files is a valid book, so only the name can decide: the name must end in
  // the ".epub" extension, and merely containing "epub" is not enough.
  for (const std::string name : {"a.epub.txt", "epub", "rapport.docx", "pub", "livre.epu"}) {
    write_zip(dir / name, two_chapter_book());
    EXPECT_EQ(h.err("quicklook", quicklook_args((dir / name).string())), apercu::kNotEpubText) << name;
  }
  // Refused before the location is read or any folder made.
  EXPECT_EQ(h.err("quicklook", Json{{"protocol", "gopher"}, {"conn", nullptr}, {"label", "x"}, {"path", "/x.pdf"}}),
            apercu::kNotEpubText);
  EXPECT_FALSE(stdfs::exists(folders::cache_dir() / "apercus"));
  // With an ".epub" name the extension check passes, so the unknown protocol is only reported
  // afterwards; the extension is therefore checked before the location.
  EXPECT_EQ(h.err("quicklook", Json{{"protocol", "gopher"}, {"conn", nullptr}, {"label", "x"}, {"path", "/x.epub"}}),
            "Emplacement inconnu");
  // A missing file surfaces the operating system's own error text unchanged.
  EXPECT_EQ(h.err("quicklook", quicklook_args((dir / "absent.epub").string())),
            "No such file or directory (os error 2)");
}

TEST(Quicklook, BookErrors) {
  const std::string opf = package_xml("T", {{"c1", "c1.xhtml"}}, {{"c1", ""}});
  const Json chap = member("OEBPS/c1.xhtml", chapter("<h1>Un</h1>"));
  struct Case {
    std::string what;
    Json members;  // null: not a ZIP file at all
    std::string error;
  };
  // Each case pairs a broken book with the exact error text; a text ending in " : " is only a
  // prefix, and the parser's message follows it.
  const Case cases[] = {
      {"not a zip", nullptr, "Epub illisible : pas d'archive ZIP lisible"},
      {"no container", Json::array({member("OEBPS/content.opf", opf), chap}),
       "Epub incomplet : META-INF/container.xml manquant."},
      {"container not utf-8", Json::array({Json{{"name", "META-INF/container.xml"}, {"hex", "fffe3c0078002f003e00"}}}),
       "Epub incomplet : META-INF/container.xml manquant."},
      {"container not well-formed", Json::array({member("META-INF/container.xml", "<container><rootfiles>")}),
       "Epub illisible : "},
      {"no rootfile", Json::array({member("META-INF/container.xml", "<container><rootfiles/></container>")}),
       "Epub illisible : pas de fichier OPF."},
      {"first rootfile without full-path",
       Json::array({member("META-INF/container.xml",
                           "<container><rootfiles><rootfile/><rootfile full-path=\"OEBPS/content.opf\"/>"
                           "</rootfiles></container>"),
                    member("OEBPS/content.opf", opf), chap}),
       "Epub illisible : pas de fichier OPF."},
      {"package missing", Json::array({member("META-INF/container.xml", container_xml("OEBPS/content.opf"))}),
       "Epub incomplet : OEBPS/content.opf manquant."},
      {"package outside the book",
       Json::array({member("META-INF/container.xml", container_xml("../../../../../../../etc/passwd"))}),
       "Epub incomplet : ../../../../../../../etc/passwd manquant."},
      {"package not well-formed",
       Json::array({member("META-INF/container.xml", container_xml("OEBPS/content.opf")),
                    member("OEBPS/content.opf", "<package><manifest>")}),
       "Epub illisible : "},
      {"every chapter linear=no",
       Json::array({member("META-INF/container.xml", container_xml("OEBPS/content.opf")),
                    member("OEBPS/content.opf",
                           package_xml("T", {{"c1", "c1.xhtml"}, {"c2", "c2.xhtml"}}, {{"c1", "no"}, {"c2", "no"}})),
                    chap}),
       "Epub sans chapitre lisible."},
      {"spine of unknown ids",
       Json::array({member("META-INF/container.xml", container_xml("OEBPS/content.opf")),
                    member("OEBPS/content.opf", package_xml("T", {{"c1", "c1.xhtml"}}, {{"c9", ""}})), chap}),
       "Epub sans chapitre lisible."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dir = fresh_dir("errors");
    // A null member list stands for a plain text file written under the book's name, which is not
    // a ZIP archive.
    if (c.members.is_null()) {
      std::ofstream(dir / "b.epub") << "du texte, pas une archive";
    } else {
      write_zip(dir / "b.epub", c.members);
    }
    // The book is unpacked into its own folder; these cases fail before any reading page would be
    // written.
    auto got = epub_error(dir / "b.epub", dir);
    // For prefix-only errors, the parser's part of the message must be present, that is, longer
    // than the prefix.
    if (c.error.ends_with(" : ")) {
      EXPECT_TRUE(got.starts_with(c.error) && got.size() > c.error.size()) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

TEST(Quicklook, PackageFoldersHrefsAndLabels) {
  // Written in place of a chapter whose body is empty: the h1 is never closed, so the chapter is
  // not well-formed and its label falls back to the file name.
  const std::string bad = "<html><body><h1>Pas fermé</body></html>";
  struct Case {
    // opf_path is where the package lives, href is its manifest entry, file is the member actually
    // written, body is the chapter content ("" means the bad markup above), and list is the
    // expected contents of the ordered list.
    std::string what, opf_path, href, file, body, list;
  };
  // The href is resolved against the package's folder. It is percent-decoded to find the member,
  // and re-encoded in the link. The label is the first heading with text in it, with whitespace
  // collapsed, else the page's title, else the href's file name.
  const Case cases[] = {
      {"package at the top", "content.opf", "c1.xhtml", "c1.xhtml", "<h1>Un</h1>",
       R"(<li><a href="livre/c1.xhtml">Un</a></li>)"},
      {"package in OEBPS", "OEBPS/content.opf", "c1.xhtml", "OEBPS/c1.xhtml", "<h1>Un</h1>",
       R"(<li><a href="livre/OEBPS/c1.xhtml">Un</a></li>)"},
      {"encoded href", "OEBPS/content.opf", "Chap%201.xhtml", "OEBPS/Chap 1.xhtml", "<h2>Lu</h2>",
       R"(<li><a href="livre/OEBPS/Chap%201.xhtml">Lu</a></li>)"},
      {"a % not followed by two digits", "content.opf", "a%2", "a%2", "<h3>Trois</h3>",
       R"(<li><a href="livre/a%252">Trois</a></li>)"},
      {"empty h1, h2 of two words", "content.opf", "c.xhtml", "c.xhtml", "<h1> </h1><h2>Deux  mots\n</h2>",
       R"(<li><a href="livre/c.xhtml">Deux mots</a></li>)"},
      {"heading split over elements", "content.opf", "c.xhtml", "c.xhtml", "<h1><b>Le</b> <i>titre</i><![CDATA[ & co]]></h1>",
       R"(<li><a href="livre/c.xhtml">Le titre &amp; co</a></li>)"},
      {"no heading but the title", "content.opf", "c.xhtml", "c.xhtml", "<p>texte</p>",
       R"(<li><a href="livre/c.xhtml">Titre de page</a></li>)"},
      {"not well-formed", "OEBPS/content.opf", "t/mal.xhtml", "OEBPS/t/mal.xhtml", "",
       R"(<li><a href="livre/OEBPS/t/mal.xhtml">mal.xhtml</a></li>)"},
      {"missing chapter", "content.opf", "absent.xhtml", "autre.xhtml", "<h1>X</h1>",
       R"(<li><a href="livre/absent.xhtml">absent.xhtml</a></li>)"},
      {"markup in a label", "content.opf", "c.xhtml", "c.xhtml", "<h1>a &lt;b&gt; \"c\" 'd'</h1>",
       R"(<li><a href="livre/c.xhtml">a &lt;b&gt; &quot;c&quot; 'd'</a></li>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case writes the package at c.opf_path and the chapter at c.file, so a case whose file
    // differs from the decoded href ("missing chapter") leaves the manifest entry without its
    // member.
    auto out = unpack("labels", Json::array({
                                    member("META-INF/container.xml", container_xml(c.opf_path)),
                                    member(c.opf_path, package_xml("T", {{"c", c.href}}, {{"c", ""}})),
                                    member(c.file, c.body.empty() ? bad : chapter(c.body)),
                                }));
    EXPECT_EQ(list_of(slurp(out / "Lecture.html")), c.list);
  }
}

TEST(Quicklook, SpineOrderManifestAndTitle) {
  // The manifest gives id "a" twice, and the spine holds a linear="no" entry and an unknown id
  // "zz". From four spine entries, only b and a (pointing at a2) should reach the list.
  auto out = unpack("spine", Json::array({
                                 member("META-INF/container.xml", container_xml("OEBPS/content.opf")),
                                 member("OEBPS/content.opf",
                                        package_xml("Tom &amp; Jerry &lt;{list}&gt;",
                                                    {{"a", "a.xhtml"}, {"b", "b.xhtml"}, {"a", "a2.xhtml"}, {"n", "n.xhtml"}},
                                                    {{"b", ""}, {"n", "no"}, {"a", "yes"}, {"zz", ""}})),
                                 member("OEBPS/a.xhtml", chapter("<h1>Premier A</h1>")),
                                 member("OEBPS/a2.xhtml", chapter("<h1>Second A</h1>")),
                                 member("OEBPS/b.xhtml", chapter("<h1>B</h1>")),
                                 member("OEBPS/n.xhtml", chapter("<h1>Annexe</h1>")),
                             }));
  auto page = slurp(out / "Lecture.html");
  // Spine order; a later item with the same id wins; linear="no" skipped.
  EXPECT_EQ(list_of(page), R"(<li><a href="livre/OEBPS/b.xhtml">B</a></li>)"
                           R"(<li><a href="livre/OEBPS/a2.xhtml">Second A</a></li>)");
  // The title, escaped, in both places; a "{list}" in it stays text.
  const std::string title = "Tom &amp; Jerry &lt;{list}&gt;";
  EXPECT_NE(page.find("<title>" + title + "</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>" + title + "</h1>"), std::string::npos);
  // No placeholder is left unfilled in the finished page.
  EXPECT_EQ(page.find("{title}"), std::string::npos);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  // The reading page is expected to contain an iframe named "ch".
  EXPECT_NE(page.find("<iframe name=\"ch\">"), std::string::npos);
}

TEST(Quicklook, MembersThatWouldLeaveTheBookAreSkipped) {
  auto dir = fresh_dir("escape");
  auto out = dir / "a" / "b";
  stdfs::create_directories(out);
  auto members = two_chapter_book();
  // Parent references, absolute names and drive prefixes are meant to be dropped. "./" segments
  // are removed, as "OEBPS/.." is when it stays inside the book, and "d/e/" is a directory entry.
  for (const char* name : {"../x.html", "/x.html", "OEBPS/../../y.html", "./OEBPS/./z.html", "d/e/", "OEBPS/../w.html",
                           "C:/v.html", "C:\\v.html", "c:v.html"}) {
    members.push_back(member(name, "<p>x</p>"));
  }
  // A chapter whose href leads out of the book: its heading is not read.
  members[2] = member("OEBPS/content.opf", package_xml("T", {{"c1", "c1.xhtml"}, {"s", "../../secret.xhtml"}},
                                                       {{"c1", ""}, {"s", ""}}));
  // livre/OEBPS/../../secret.xhtml resolves to exactly this file in `out`. A "Secret" label would
  // therefore show that the heading was read from outside the book, and the file-name label shows
  // that it wasn't.
  std::ofstream(out / "secret.xhtml") << chapter("<h1>Secret</h1>");
  write_zip(dir / "b.epub", members);
  ASSERT_EQ(epub_to_html(dir / "b.epub", out), "Lecture.html");
  EXPECT_EQ(list_of(slurp(out / "Lecture.html")),
            R"(<li><a href="livre/OEBPS/c1.xhtml">Début</a></li>)"
            R"(<li><a href="livre/OEBPS/../../secret.xhtml">secret.xhtml</a></li>)");
  // Removed so that the listing of `out` below holds only what unpacking wrote.
  stdfs::remove(out / "secret.xhtml");
  EXPECT_FALSE(stdfs::exists(out / "x.html"));
  // Neither one nor two folders above "livre" may receive the members that climb out of it.
  EXPECT_FALSE(stdfs::exists(dir / "a" / "x.html"));
  EXPECT_FALSE(stdfs::exists(out / "y.html"));
  EXPECT_FALSE(stdfs::exists("/x.html"));
  // "./OEBPS/./z.html" lands at OEBPS/z.html, and "OEBPS/../w.html" at the book's top, because
  // both stay inside it.
  EXPECT_TRUE(stdfs::is_regular_file(out / "livre/OEBPS/z.html"));
  EXPECT_TRUE(stdfs::is_regular_file(out / "livre/w.html"));
  EXPECT_TRUE(stdfs::is_directory(out / "livre/d/e"));
  // Names that begin with a drive are left out like absolute ones.
  for (const auto& e : stdfs::recursive_directory_iterator(out / "livre")) {
    // A drive-prefixed name, if written at all, would leave a ':' in some file name under the
    // book.
    EXPECT_EQ(e.path().filename().string().find(':'), std::string::npos) << e.path();
  }
  std::vector<std::string> top;
  for (const auto& e : stdfs::directory_iterator(out)) top.push_back(e.path().filename());
  std::sort(top.begin(), top.end());
  // Unpacking leaves exactly two entries in `out`: the page and the book folder.
  EXPECT_EQ(top, (std::vector<std::string>{"Lecture.html", "livre"}));
}

TEST(Quicklook, BigMembersAreCopiedInAStream) {
  auto dir = fresh_dir("big");
  auto members = two_chapter_book();
  // 50 << 20 is 52,428,800 bytes, or 50 MiB of zeros.
  members.push_back(Json{{"name", "OEBPS/video.mp4"}, {"zeros", 50 << 20}});
  write_zip(dir / "b.epub", members);
  auto out = dir / "out";
  stdfs::create_directories(out);
  // The peak is reset so that it measures only this call.
  reset_peak_resident();
  long before = peak_resident_kib();
  ASSERT_GT(before, 0);
  ASSERT_EQ(epub_to_html(dir / "b.epub", out), "Lecture.html");
  EXPECT_EQ(stdfs::file_size(out / "livre/OEBPS/video.mp4"), 50u << 20);
  // 16 * 1024 KiB is 16 MiB, well under the member's 50 MiB, so the member cannot have been held
  // whole in memory.
  EXPECT_LT(peak_resident_kib() - before, 16 * 1024) << "the member was held in memory";
}

// A book whose members add up to more than the limit once unpacked stops
// with its own text and leaves none of them behind.
TEST(Quicklook, BooksPastTheSizeLimitStop) {
  auto dir = fresh_dir("too-large");
  auto members = two_chapter_book();
  // 3 << 19 is 1,572,864 bytes (1.5 MiB) per video, so the two come to 3 MiB, which is over the 2
  // MiB (2 << 20) limit passed below and under the 4 MiB (4 << 20) one.
  members.push_back(Json{{"name", "OEBPS/video1.mp4"}, {"zeros", 3 << 19}});
  members.push_back(Json{{"name", "OEBPS/video2.mp4"}, {"zeros", 3 << 19}});
  write_zip(dir / "b.epub", members);
  auto out = dir / "out";
  stdfs::create_directories(out);
  try {
    epub_to_html(dir / "b.epub", out, 2 << 20);
    ADD_FAILURE() << "unpacked past the limit";
  } catch (const CommandError& e) {
    EXPECT_STREQ(e.what(), apercu::kBookTooLargeText);
  }
  // Going past the limit leaves no "livre" folder at all, not even the members that were written
  // before the limit was reached.
  EXPECT_FALSE(stdfs::exists(out / "livre"));
  // Within the limit, the same book unpacks.
  EXPECT_EQ(epub_to_html(dir / "b.epub", out, 4 << 20), "Lecture.html");
  EXPECT_EQ(stdfs::file_size(out / "livre/OEBPS/video2.mp4"), 3u << 19);
}

TEST(Quicklook, DamagedMemberEndsTheCall) {
  auto dir = fresh_dir("damaged");
  write_zip(dir / "b.epub", two_chapter_book());
  // Flip a byte inside the stored "mimetype" member's data: its checksum no
  // longer matches.
  auto bytes = slurp(dir / "b.epub");
  // The mimetype member is written first and stored uncompressed, so its text appears literally
  // and the first match is its data.
  auto at = bytes.find("application/epub+zip");
  ASSERT_NE(at, std::string::npos);
  // Changing the case of one letter keeps the length the same but breaks the member's checksum.
  bytes[at] = 'A';
  std::ofstream(dir / "b.epub", std::ios::binary) << bytes;
  // The error names the damaged member between « and ».
  EXPECT_EQ(epub_error(dir / "b.epub", dir), "« mimetype » : somme de contrôle incorrecte");
}

TEST(TextHelpers, EscapeDecodeEncode) {
  struct Case {
    std::string in, escaped, decoded, joined;
  };
  // html_escape escapes &, <, > and " but leaves '. percent_decode decodes %XX in either case and
  // leaves an incomplete "%2" as it is; a decoded byte that is not valid UTF-8 comes back
  // replaced, while %C3%A9 gives é. join_url_path keeps unreserved characters and '/', and encodes
  // everything else byte by byte, '%' included.
  const Case cases[] = {
      {"a&b<c>\"d\"'e", "a&amp;b&lt;c&gt;&quot;d&quot;'e", "a&b<c>\"d\"'e", "a%26b%3Cc%3E%22d%22%27e"},
      {"Chap%201.xhtml", "Chap%201.xhtml", "Chap 1.xhtml", "Chap%25201.xhtml"},
      {"a%2", "a%2", "a%2", "a%252"},
      {"%e9t%C3%A9", "%e9t%C3%A9", "\xEF\xBF\xBDt\xC3\xA9", "%25e9t%25C3%25A9"},
      {"/x//été/", "/x//été/", "/x//été/", "/x//%C3%A9t%C3%A9/"},
      {"A-z.0_9~", "A-z.0_9~", "A-z.0_9~", "A-z.0_9~"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(apercu::html_escape(c.in), c.escaped);
    EXPECT_EQ(apercu::percent_decode(c.in), c.decoded);
    EXPECT_EQ(apercu::join_url_path(c.in), c.joined);
  }
  // Escaping is not idempotent: an entity that is already escaped gets its '&' escaped again.
  EXPECT_EQ(apercu::html_escape("&amp;"), "&amp;amp;");
  struct Mime {
    std::string ext, type;
  };
  for (const auto& m : std::vector<Mime>{{"JPG", "image/jpeg"}, {"", "application/octet-stream"},
                                         {"docx", "application/octet-stream"}, {"XHTML", "application/xhtml+xml"},
                                         {"html", "text/html; charset=utf-8"}, {"woff2", "font/woff2"}}) {
    // Extensions match without regard to case, an empty or unknown one gives
    // application/octet-stream, and only html carries a charset.
    EXPECT_EQ(apercu::mime_for_extension(m.ext), m.type) << m.ext;
  }
}

}  // namespace
}  // namespace tarnel::test
