/*
 * Turns an EPUB file into a folder of its files plus a reading page. epub_to_html first checks
 * that the book opens, then unpack streams each ZIP member into "livre" under the output folder,
 * skipping names that would leave it and stopping once the unpacked bytes pass the limit. It then
 * reads container.xml to find the OPF package, takes the book's title, maps manifest ids to hrefs
 * and walks the spine's itemrefs in order. Each chapter is labelled by chapter_title or its file
 * name, and the page is written from reading_page_template through fill_template. Every read-back
 * goes through read_book_text, and every failure the user sees is a CommandError thrown by fail.
 */
#include "apercu/epub.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <pugixml.hpp>
#include <system_error>
#include <vector>

#include "apercu/urls.hpp"
#include "archive/extract.hpp"
#include "fs/local.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"

namespace tarnel::apercu {
namespace {

namespace stdfs = std::filesystem;

// The fixed place where an EPUB names its package (OPF) file, relative to the book's top.
constexpr const char* kContainer = "META-INF/container.xml";
// Keeping whitespace-only text nodes lets collect_text join "<h1><b>A</b> <i>B</i></h1>" as "A B"
// rather than "AB".
constexpr unsigned kParseFlags = pugi::parse_default | pugi::parse_ws_pcdata;

[[noreturn]] void fail(const std::string& text) { throw CommandError(text); }

std::string missing(const std::string& what) { return "Epub incomplet : " + what + " manquant."; }

// What the ZIP reader's codes mean, for the user.
std::string zip_error_text(int code) {
  // UNZ_ERRNO means the cause is in the system's errno, so that text is used instead of a code.
  switch (code) {
    case UNZ_ERRNO:
      return os_error_text(errno);
    case UNZ_BADZIPFILE:
      return "archive ZIP endommagée ou méthode de compression non prise en charge";
    case UNZ_CRCERROR:
      return "somme de contrôle incorrecte";
    case UNZ_PARAMERROR:
    case UNZ_INTERNALERROR:
    default:
      return "erreur du lecteur ZIP (" + std::to_string(code) + ")";
  }
}

// Deleter for the archive handle, so that every exit from unpack closes it, including the
// exceptions thrown by fail.
struct ZipCloser {
  void operator()(void* z) const { unzClose(z); }
};
using Zip = std::unique_ptr<void, ZipCloser>;

// A member's name as a path below the top, "." parts dropped; none when it
// holds a NUL byte, starts at the root or a drive ("C:/x", "C:\x", "C:x") or
// climbs above the top.
std::optional<stdfs::path> inside_name(std::string_view name) {
  // An empty name is refused here along with names that hold NUL, start at the root or start with
  // a drive.
  if (name.find('\0') != std::string_view::npos || name.empty() || name[0] == '/' ||
      archive::starts_with_drive(name)) {
    return std::nullopt;
  }
  auto kept = resolve_dot_parts(name);
  // An empty list of parts, as from "./", gives an empty path, which unpack then skips for files.
  if (!kept) return std::nullopt;
  stdfs::path p;
  for (auto part : *kept) p /= stdfs::path(std::string(part));
  return p;
}

// Folders that already exist are fine; any other failure becomes a CommandError with the system's
// text.
void make_dirs(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) fail(os_error_text(ec.value()));
}

// Write-only output file, truncated when it exists; O_NOFOLLOW makes the open fail when the final
// component is a symbolic link.
class File {
 public:
  explicit File(const stdfs::path& p) : fd_(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644)) {
    if (fd_ < 0) throw_os_error(errno);
  }
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Loops over partial writes and retries when a signal interrupts a write, so either all n bytes
  // are written or it throws.
  void write(const char* data, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      data += w;
      n -= static_cast<std::size_t>(w);
    }
  }
  void close() {
    // fd_ is cleared before closing, so the destructor never closes it a second time even when
    // this close fails; the close's error is still reported.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_os_error(errno);
  }

 private:
  int fd_;
};

// The exact text matters: epub_to_html compares the caught message with kBookTooLargeText to
// decide whether to remove the folder.
[[noreturn]] void too_large() { fail(kBookTooLargeText); }

// Copies the current member into `dest` in a stream: memory stays bounded
// whatever the member's size, and the book's unpacked total `written` stays
// within `limit`.
void copy_member(unzFile zip, const std::string& name, const stdfs::path& dest, std::uint64_t& written,
                 std::uint64_t limit) {
  // Prefixes every failure with the member's name, e.g. "« OEBPS/ch1.xhtml » : somme de contrôle
  // incorrecte".
  auto member_error = [&](int code) { return "« " + name + " » : " + zip_error_text(code); };
  int rc = unzOpenCurrentFile(zip);
  if (rc != UNZ_OK) fail(member_error(rc));
  // Closes the member if a read, a write or the limit throws before the explicit close.
  struct Closer {
    unzFile z;
    bool open = true;
    ~Closer() {
      if (open) unzCloseCurrentFile(z);
    }
  } closer{zip};
  File out(dest);
  std::vector<char> buf(64 * 1024);
  for (;;) {
    int n = unzReadCurrentFile(zip, buf.data(), static_cast<unsigned>(buf.size()));
    if (n < 0) fail(member_error(n));
    if (n == 0) break;
    // Written as a subtraction so that nothing overflows; written never exceeds limit. With limit
    // 100, written 90 and n 20, 20 > 10 throws before any of the 20 bytes reach the file.
    if (static_cast<std::uint64_t>(n) > limit - written) too_large();
    written += static_cast<std::uint64_t>(n);
    out.write(buf.data(), static_cast<std::size_t>(n));
  }
  // Disarmed first, so the member is closed once and the result of this close can still be
  // checked.
  closer.open = false;
  rc = unzCloseCurrentFile(zip);  // a wrong checksum shows here
  if (rc != UNZ_OK) fail(member_error(rc));
  out.close();
}

void unpack(const stdfs::path& book, const stdfs::path& livre, std::uint64_t limit) {
  Zip zip(unzOpen64(book.c_str()));
  if (!zip) fail("Epub illisible : pas d'archive ZIP lisible");
  make_dirs(livre);
  std::uint64_t written = 0;
  // Members are visited in the archive directory's order; any code other than UNZ_OK or the end of
  // the list stops the whole unpack.
  for (int rc = unzGoToFirstFile(zip.get()); rc != UNZ_END_OF_LIST_OF_FILE; rc = unzGoToNextFile(zip.get())) {
    if (rc != UNZ_OK) fail("Epub illisible : " + zip_error_text(rc));
    unz_file_info64 info{};
    // The first call only learns the name's length; the second fills a string of exactly that
    // size.
    rc = unzGetCurrentFileInfo64(zip.get(), &info, nullptr, 0, nullptr, 0, nullptr, 0);
    if (rc != UNZ_OK) fail("Epub illisible : " + zip_error_text(rc));
    std::string name(info.size_filename, '\0');
    rc = unzGetCurrentFileInfo64(zip.get(), &info, name.data(), static_cast<uLong>(name.size()), nullptr, 0, nullptr,
                                 0);
    if (rc != UNZ_OK) fail("Epub illisible : " + zip_error_text(rc));
    auto rel = inside_name(name);
    if (!rel) continue;  // outside the book's folder: skipped without a word
    // A trailing slash or backslash marks a folder entry, which only creates the folder.
    bool folder = !name.empty() && (name.back() == '/' || name.back() == '\\');
    if (folder) {
      make_dirs(livre / *rel);
      continue;
    }
    if (rel->empty()) continue;  // "./" and the like: nothing to write
    // Bit 0 of the ZIP general-purpose flag marks an encrypted member.
    if (info.flag & 1) fail("« " + name + " » : membre chiffré");
    make_dirs((livre / *rel).parent_path());
    // What the directory announces is refused before anything is written;
    // what the data really holds is counted as it is copied.
    if (info.uncompressed_size > limit - written) too_large();
    // The copy counts the bytes actually read, since the size announced in the directory can be
    // wrong.
    copy_member(zip.get(), name, livre / *rel, written, limit);
  }
}

// A file of the unpacked book as text, read only when it lies inside the
// book's folder once links and ".." parts are resolved; none otherwise, or
// when it cannot be read or is not UTF-8.
std::optional<std::string> read_book_text(const stdfs::path& livre, const std::string& rel) {
  // Any exception, including one for a file too large, outside the folder or missing, becomes
  // "none".
  try {
    // A text larger than this is no book's table or chapter worth reading
    // whole: the chapter gets its file name as label.
    constexpr std::uint64_t kTextLimit = 32u << 20;
    std::string text = fs::read_local_inside(livre.string(), livre.string() + "/" + rel, kTextLimit, "");
    if (!unicode::valid_utf8(text)) return std::nullopt;
    return text;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string_view local_name(const char* name) {
  // Drops any namespace prefix: "opf:item" gives "item", "dc:title" gives "title", so elements
  // match whatever prefix the book uses.
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node first_named(const pugi::xml_node& root, std::string_view local) {
  // The first matching element in document order, depth first; a null node when none matches.
  return root.find_node([&](const pugi::xml_node& n) { return n.type() == pugi::node_element && local_name(n.name()) == local; });
}

void parse_or_fail(pugi::xml_document& doc, const std::string& text) {
  auto r = doc.load_buffer(text.data(), text.size(), kParseFlags, pugi::encoding_utf8);
  // The message gives the parser's description and the byte offset where parsing stopped.
  if (!r) fail(std::string("Epub illisible : ") + r.description() + " (octet " + std::to_string(r.offset) + ")");
}

// Text and CDATA of the whole subtree, in document order; comments and processing instructions add
// nothing.
void collect_text(const pugi::xml_node& node, std::string& out) {
  for (auto child : node.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
      out += child.value();
    } else if (child.type() == pugi::node_element) {
      collect_text(child, out);
    }
  }
}

// The words of a text, joined by single spaces.
std::string collapse_white_space(std::string_view text) {
  std::string out;
  // pending is set only once something has been written, so leading white space is dropped;
  // trailing white space never adds a space. "  Chapitre\n 1 " gives "Chapitre 1".
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t at = i;
    // Steps one code point at a time, so multi-byte white space also counts as a break.
    char32_t c = unicode::next_code_point(text, i);
    if (unicode::is_white_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out.append(text.substr(at, i - at));
  }
  return out;
}

// The part after the last slash, used as a chapter's label when it has no heading.
std::string last_part(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Fills the template's placeholders in one pass, so that a title holding the
// text "{list}" stays a title.
std::string fill_template(const std::string& title, const std::string& list) {
  std::string_view t = reading_page_template();
  std::string out;
  for (std::size_t i = 0; i < t.size();) {
    // Near the end of the template, compare only sees the shorter remainder, which then fails to
    // match and the character is copied.
    if (t.compare(i, 7, "{title}") == 0) {
      out += title;
      i += 7;
    } else if (t.compare(i, 6, "{list}") == 0) {
      out += list;
      i += 6;
    } else {
      out += t[i++];
    }
  }
  return out;
}

}  // namespace

// Escapes byte by byte, so UTF-8 sequences pass through unchanged.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::optional<std::string> chapter_title(std::string_view xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), kParseFlags, pugi::encoding_utf8)) return std::nullopt;
  // The preference goes by element name, not position: an h1 anywhere wins over an earlier h2, and
  // an empty h1 falls through to h2.
  for (const char* name : {"h1", "h2", "h3", "title"}) {
    auto el = first_named(doc, name);
    if (!el) continue;
    std::string text;
    collect_text(el, text);
    auto heading = collapse_white_space(text);
    if (!heading.empty()) return heading;
  }
  return std::nullopt;
}

std::string epub_to_html(const stdfs::path& book, const stdfs::path& out, std::uint64_t limit) {
  // Opening the book first makes a missing or unreadable file fail with the system's text before
  // any folder is made.
  int fd = ::open(book.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  ::close(fd);

  const stdfs::path livre = out / "livre";
  try {
    unpack(book, livre, limit);
  } catch (const CommandError& e) {
    // Only a book that is too large has its folder removed; other failures leave what was
    // unpacked.
    if (std::string_view(e.what()) == kBookTooLargeText) {
      // What a book too large had already written goes at once, not at the
      // next start.
      std::error_code ec;
      stdfs::remove_all(livre, ec);
    }
    throw;
  }

  auto container = read_book_text(livre, kContainer);
  if (!container) fail(missing(kContainer));
  pugi::xml_document cdoc;
  parse_or_fail(cdoc, *container);
  // Only the first rootfile counts; without it, or without its full-path, the book is refused.
  auto rootfile = first_named(cdoc, "rootfile");
  auto full_path = rootfile.attribute("full-path");
  if (!rootfile || !full_path) fail("Epub illisible : pas de fichier OPF.");
  std::string opf_path = full_path.value();
  // Manifest hrefs are relative to the OPF's folder: "OEBPS/content.opf" gives "OEBPS/", a
  // top-level "content.opf" gives "".
  auto slash = opf_path.rfind('/');
  std::string package_folder = slash == std::string::npos ? "" : opf_path.substr(0, slash + 1);

  auto opf = read_book_text(livre, opf_path);
  if (!opf) fail(missing(opf_path));
  pugi::xml_document odoc;
  parse_or_fail(odoc, *opf);

  std::string title;
  if (auto t = first_named(odoc, "title")) {
    // Only a text or CDATA first child is taken; a title that starts with an element leaves the
    // page's title empty.
    auto first = t.first_child();
    if (first && (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata)) {
      title = unicode::trim(first.value());
    }
  }

  // Items lacking an id or an href are left out; for a repeated id the later item replaces the
  // earlier one.
  std::map<std::string, std::string> manifest;
  for (auto n : odoc.select_nodes("//*")) {
    auto el = n.node();
    if (local_name(el.name()) != "item") continue;
    auto id = el.attribute("id");
    auto href = el.attribute("href");
    if (id && href) manifest[id.value()] = href.value();
  }

  std::string list;
  bool any = false;
  // The spine's order becomes the list's order; itemrefs marked linear="no", without an idref or
  // naming no manifest item are skipped silently.
  for (auto n : odoc.select_nodes("//*")) {
    auto el = n.node();
    if (local_name(el.name()) != "itemref") continue;
    if (std::string_view(el.attribute("linear").value()) == "no") continue;
    auto idref = el.attribute("idref");
    if (!idref) continue;
    auto item = manifest.find(idref.value());
    if (item == manifest.end()) continue;
    // The href is decoded into a file path for reading; the link is then built back from that path
    // by join_url_path.
    std::string chapter = package_folder + percent_decode(item->second);
    std::optional<std::string> label;
    // A chapter that cannot be read or has no heading keeps its file name as the label.
    if (auto text = read_book_text(livre, chapter)) label = chapter_title(*text);
    std::string link = "livre/" + join_url_path(chapter);
    // "livre/" because the page lies beside the book's folder; both the link and the label are
    // escaped.
    list += "<li><a href=\"" + html_escape(link) + "\">" + html_escape(label ? *label : last_part(chapter)) + "</a></li>";
    any = true;
  }
  // Raised after the unpack, so the book's folder remains.
  if (!any) fail("Epub sans chapitre lisible.");

  File page(out / kReadingPage);
  // The title is escaped here; the list was escaped piece by piece as it was built.
  auto html = fill_template(html_escape(title), list);
  page.write(html.data(), html.size());
  page.close();
  return kReadingPage;
}

std::string_view reading_page_template() {
  // At load the script shows the first chapter (go(0)); the buttons and arrow keys step through
  // the links, and go ignores steps past either end.
  return R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>{title}</title><style>
html,body{margin:0;height:100%;font:13px -apple-system,system-ui,sans-serif;color:#222;background:#f4f4f2}
body{display:flex}
nav{width:240px;flex:none;overflow:auto;border-right:1px solid #ddd;padding:10px 0}
nav h1{font-size:13px;margin:0 14px 8px;color:#555}
nav ol{list-style:none;margin:0;padding:0}
nav a{display:block;padding:4px 14px;color:inherit;text-decoration:none;white-space:nowrap;overflow:hidden;text-overflow:ellipsis}
nav a:hover{background:#e8e8e4}
nav a.on{background:#d8e4f4;font-weight:600}
main{flex:1 1 0;min-width:0;display:flex;flex-direction:column}
iframe{flex:1;border:0;background:#fff}
footer{display:flex;align-items:center;gap:8px;padding:6px 10px;border-top:1px solid #ddd}
footer button{font-size:16px;width:32px;border:1px solid #ccc;border-radius:4px;background:#fff;cursor:pointer}
#n{flex:1;text-align:center;color:#666}
</style></head><body>
<nav><h1>{title}</h1><ol>{list}</ol></nav>
<main><iframe name="ch"></iframe><footer><button id="p">‹</button><span id="n"></span><button id="s">›</button></footer></main>
<script>
(function () {
  var links = document.querySelectorAll("nav a"), frame = document.querySelector("iframe"),
      count = document.getElementById("n"), current = 0;
  function go(i) {
    if (i < 0 || i >= links.length) return;
    current = i;
    frame.src = links[i].href;
    for (var k = 0; k < links.length; k++) links[k].classList.toggle("on", k === i);
    links[i].scrollIntoView({ block: "nearest" });
    count.textContent = (i + 1) + " / " + links.length;
  }
  Array.prototype.forEach.call(links, function (a, i) {
    a.addEventListener("click", function (e) { e.preventDefault(); go(i); });
  });
  document.getElementById("p").addEventListener("click", function () { go(current - 1); });
  document.getElementById("s").addEventListener("click", function () { go(current + 1); });
  document.addEventListener("keydown", function (e) {
    if (e.key === "ArrowLeft") go(current - 1);
    else if (e.key === "ArrowRight") go(current + 1);
  });
  go(0);
})();
</script>
</body></html>
)HTML";
}

}  // namespace tarnel::apercu
