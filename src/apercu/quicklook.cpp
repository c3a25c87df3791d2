/*
 * Builds and serves EPUB previews. The quicklook command checks the name, fetches a local copy and
 * converts it to HTML in a new folder under the preview folder, named by the current nanosecond
 * count. It answers with the page's address under the shared base. serve_qlpreview maps a scheme
 * request back into that folder, attaching the content policy of the book folder the path starts
 * with and a media type from the resolved file's extension. The base is a global guarded by a
 * mutex, read for every answer and replaceable by a host.
 */
#include "apercu/quicklook.hpp"

#include <chrono>
#include <mutex>
#include <system_error>

#include "apercu/emplacement.hpp"
#include "apercu/epub.hpp"
#include "apercu/local_copy.hpp"
#include "apercu/urls.hpp"
#include "fs/local.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/commands.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel::apercu {
namespace {

namespace stdfs = std::filesystem;

std::mutex g_base_mutex;
// Read through quicklook_base and changed through set_quicklook_base, both under g_base_mutex, so
// a change and a read never overlap.
std::string g_base = "qlpreview://localhost/";

// Failures carry a status and an empty text body; no policy or file is set.
QlResponse empty_answer(int status) { return {status, "text/plain", ""}; }

// Nanoseconds since 1970, 0 when the clock lies before it.
std::string book_number() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return std::to_string(ns.count() < 0 ? 0 : ns.count());
}

std::string quicklook(App& app, const std::string& protocol, std::optional<std::uint64_t> conn,
                      const std::string& label, const std::string& path) {
  // The name is checked before any fetch, so a non-EPUB path costs no download.
  if (!is_epub(path)) throw CommandError(kNotEpubText);
  auto where = parse_emplacement(protocol, conn);
  auto book = fetch_remote_local(app, where, label, path);
  auto n = book_number();
  // The clock reading becomes the first segment of every address of this book, which is what
  // serve_qlpreview hands to book_policy.
  auto folder = apercus_dir() / n;
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) throw CommandError(os_error_text(ec.value()));
  auto page = epub_to_html(book, folder);
  return quicklook_base() + n + "/" + join_url_path(page);
}

}  // namespace

stdfs::path apercus_dir() {
  auto dir = folders::cache_dir() / "apercus";
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw CommandError(os_error_text(ec.value()));
  return dir;
}

std::string book_policy(std::string_view book) {
  // Only the book's own folder: the address of another book, the app, the
  // network and the machine's own servers stay out of reach.
  std::string own = quicklook_base() + join_url_path(book) + "/";
  return "default-src 'none'; script-src " + own + " 'unsafe-inline'; style-src " + own +
         " 'unsafe-inline'; img-src " + own + " data:; font-src " + own + " data:; media-src " + own +
         "; frame-src " + own + "; connect-src 'none'; form-action 'none'; base-uri 'none'";
}

bool is_epub(std::string_view path) {
  if (path.size() < 5) return false;
  // ".epub" alone, at five characters, passes; shorter paths cannot end with it.
  return unicode::lower(path).ends_with(".epub");
}

std::string quicklook_base() {
  std::lock_guard lock(g_base_mutex);
  return g_base;
}

void set_quicklook_base(std::string base) {
  std::lock_guard lock(g_base_mutex);
  g_base = std::move(base);
}

QlResponse serve_qlpreview(std::string_view path) {
  // Requests under "/icone/" are refused at once, before the folder is touched.
  if (path.starts_with("/icone/")) return empty_answer(404);
  std::string base;
  try {
    // The folder is resolved with canonical, so the joined path below starts from its real
    // location; failure to make or resolve it is a server error.
    base = stdfs::canonical(apercus_dir()).string();
  } catch (const std::exception&) {
    return empty_answer(500);
  }
  auto first = path.find_first_not_of('/');
  // Leading slashes are stripped before decoding: "/42/Lecture%20a.html" gives rel "42/Lecture
  // a.html", and a path of only slashes gives an empty rel.
  std::string rel = percent_decode(first == std::string_view::npos ? std::string_view() : path.substr(first));
  QlResponse r;
  try {
    // Textual join: a decoded "/" at the start stays below the folder.
    r.file = fs::file_body(fs::open_local_inside(base, base + "/" + rel));
  } catch (const std::exception&) {
    return empty_answer(404);
  }
  // The first segment of rel names the book: "42/Text/a.html" gives "42", and a rel without "/" is
  // taken whole.
  r.policy = book_policy(std::string_view(rel).substr(0, rel.find('/')));
  std::error_code ec;
  // The error code is ignored: a failed canonical yields an empty path, hence an empty name and no
  // extension.
  auto name = stdfs::canonical(base + "/" + rel, ec).filename().string();
  auto dot = name.rfind('.');
  // No dot, or a dot only in first place as in ".hidden", gives no extension. "a.b.CSS" gives
  // "CSS", which the lookup lowers.
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  // An extension that is not valid UTF-8 is dropped, so it maps to the generic binary type.
  if (!unicode::valid_utf8(ext)) ext.clear();
  r.content_type = mime_for_extension(ext);
  return r;
}

}  // namespace tarnel::apercu

namespace tarnel {

void register_quicklook_commands(CommandTable& t) {
  t.add({"quicklook",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("label", "s"),
          Param::page("path", "s"), Param::shell("app")},
         Shape::AsyncPool, [](Call& c) -> Result {
           // Arguments are passed in the order of the parameter list; the answer is the address
           // string.
           return Json(apercu::quicklook(c.app, c.args.text(0), c.args.opt_uint(1), c.args.text(2), c.args.text(3)));
         }});
}

}  // namespace tarnel
