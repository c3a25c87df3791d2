/*
 * Keeps the registered page previews in Pages and answers requests of the preview scheme from
 * them. page_apercu checks the id and back end, splits the page path into site root and relative
 * path, stores or refreshes the preview under the mutex and builds its address. page_responder
 * maps a request to a preview and answers the page's own path with its registered text. For any
 * other path it resolves the path below the root and answers from the preview's cache or from the
 * back end, reading outside the lock and caching small results afterwards.
 */
#include "pageweb/pages.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <limits>

#include "apercu/urls.hpp"
#include "fs/local.hpp"
#include "fs/text.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/runtime.hpp"
#include "sftp/remote_api.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::pageweb {
namespace {

constexpr const char* kHtmlType = "text/html; charset=utf-8";

void trim_trailing_slashes(std::string& s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
}

void drop_leading_slashes(std::string& s) {
  auto first = s.find_first_not_of('/');
  s.erase(0, first == std::string::npos ? s.size() : first);
}

// Only lowercase ASCII letters and digits pass: "ab12" is valid, while "", "Ab" and "a-b" are not.
bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

// The site's root folder for a page path and the root folder given by the page.
std::string root_folder(const std::string& path, const std::string& racine) {
  // For example, path "site/docs/a.html" with racine "site/" gives "site", because the trimmed
  // racine is followed by "/". With racine "" it gives the page's folder "site/docs", and "a.html"
  // or "/a.html" give "".
  std::string trimmed = racine;
  trim_trailing_slashes(trimmed);
  // A racine made only of slashes, such as "///", means the filesystem root.
  if (!racine.empty() && trimmed.empty()) return "/";
  if (!trimmed.empty() && path.size() > trimmed.size() && path.compare(0, trimmed.size(), trimmed) == 0 &&
      path[trimmed.size()] == '/') {
    return trimmed;
  }
  auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) return "";
  return path.substr(0, slash);
}

// A file of the site: its bytes, or for a large local file the opened file.
struct Fetched {
  std::string bytes;
  std::optional<fs::FileBody> file;
};

Fetched fetch(App& app, const Emplacement& where, const std::string& root, const std::string& full) {
  switch (where.kind) {
    case Emplacement::Kind::Local: {
      // Links are resolved: a file reached through a link to a folder outside
      // the site is not served, nor are pipes and devices.
      auto f = fs::open_local_inside(root.empty() ? "/" : root, full);
      // A file above kCachedFileLimit comes back as an opened file body with empty bytes, so it
      // never enters the preview cache; smaller files are read whole.
      if (static_cast<std::uint64_t>(f.st.st_size) > kCachedFileLimit) return {{}, fs::file_body(std::move(f))};
      return {fs::read_whole(f, kCachedFileLimit, fs::kPreviewTooBigText), std::nullopt};
    }
    case Emplacement::Kind::Sftp:
      return {sftp::sftp_fetch_bytes(app, app.state<Sftps>(), where.conn, full), std::nullopt};
    case Emplacement::Kind::Ftp: {
      auto session = ftp::ftp_session(app.state<Ftps>(), where.conn);
      return {blocking([&] { return ftp::ftp_fetch_bytes(*session, full); }), std::nullopt};
    }
  }
  // Reached only when `kind` holds a value outside the three cases.
  throw CommandError(sftp::kClosedText);
}

PageResponse not_found() { return page_response(404, "text/plain", ""); }

}  // namespace

std::vector<std::pair<std::string, std::string>> PageResponse::headers() const {
  return {{"Content-Type", content_type}, {"Cache-Control", "no-store"}};
}

PageResponse page_response(int status, std::string content_type, std::string body) {
  return PageResponse{status, std::move(content_type), std::move(body)};
}

// "sftp:12" gives Sftp with conn 12, while "sftp:", "sftp:+1", "ssh:1" and "local:" give nothing.
std::optional<Emplacement> parse_backend(std::string_view text) {
  if (text == "local") return Emplacement{};
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto kind = text.substr(0, colon);
  auto number = text.substr(colon + 1);
  Emplacement e;
  if (kind == "sftp") {
    e.kind = Emplacement::Kind::Sftp;
  } else if (kind == "ftp") {
    e.kind = Emplacement::Kind::Ftp;
  } else {
    return std::nullopt;
  }
  if (number.empty()) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars fails with result_out_of_range for a number that does not fit in `conn`, and that
  // also gives nothing.
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), e.conn);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return e;
}

std::string page_apercu(Pages& pages, const std::string& id, const std::string& backend,
                        const std::string& path, const std::string& racine, const std::string& html) {
  if (!valid_id(id)) throw CommandError("Identifiant d'aperçu invalide");
  auto where = parse_backend(backend);
  if (!where) throw CommandError("Emplacement inconnu : " + backend);
  std::string root = root_folder(path, racine);
  // The root prefix and leading slashes are removed from `rel`, so path "site/docs/a.html" under
  // root "site" becomes "docs/a.html".
  std::string rel = path;
  std::string prefix = root;
  trim_trailing_slashes(prefix);
  if (rel.compare(0, prefix.size(), prefix) == 0) rel.erase(0, prefix.size());
  drop_leading_slashes(rel);

  std::string form;
  {
    std::lock_guard lock(pages.mutex);
    auto it = pages.previews.find(id);
    if (it != pages.previews.end()) {
      // A registered preview keeps its path, root, back end and cached files, so an edited page
      // still reuses what it already fetched.
      it->second.html = html;
    } else {
      pages.previews.emplace(id, PagePreview{rel, root, html, *where, {}});
    }
    // The address form is copied under the lock and filled in after the lock is released; only the
    // first "{id}" is replaced.
    form = pages.address_form;
  }
  auto at = form.find("{id}");
  if (at != std::string::npos) form.replace(at, 4, id);
  return form + apercu::join_url_path(rel);
}

void page_apercu_fermer(Pages& pages, const std::string& id) {
  std::lock_guard lock(pages.mutex);
  pages.previews.erase(id);
}

std::optional<std::string> normalize_page_path(std::string_view root, std::string_view rel) {
  // With root "/site/" and kept parts "css" and "a.css", the result is "/site/css/a.css"; an empty
  // root gives a path beginning with "/".
  auto kept = apercu::resolve_dot_parts(rel);
  if (!kept) return std::nullopt;
  std::string out(root);
  trim_trailing_slashes(out);
  for (auto part : *kept) {
    out += '/';
    out += part;
  }
  return out;
}

PageResponse page_responder(App& app, std::string_view host, std::string_view path) {
  std::string raw(path);
  drop_leading_slashes(raw);
  std::string decoded = apercu::percent_decode(raw);

  std::string id, rel;
  // A host that does not end in "localhost" is the preview id. Otherwise the first path segment is
  // the id, so "/ab1/docs/a.html" gives id "ab1" and rel "docs/a.html".
  bool host_form = !host.empty() && !(host.size() >= 9 && host.substr(host.size() - 9) == "localhost");
  if (host_form) {
    id = host;
    rel = decoded;
  } else {
    auto slash = decoded.find('/');
    if (slash == std::string::npos) return not_found();
    id = decoded.substr(0, slash);
    rel = decoded.substr(slash + 1);
  }

  // The type comes from the last dot anywhere in `rel`, so "a.b/c" is looked up with the extension
  // "b/c".
  auto dot = rel.rfind('.');
  std::string type =
      apercu::mime_for_extension(dot == std::string::npos ? std::string_view() : std::string_view(rel).substr(dot + 1));
  drop_leading_slashes(rel);

  auto& pages = app.state<Pages>();
  std::string full, root;
  Emplacement where;
  {
    std::lock_guard lock(pages.mutex);
    auto it = pages.previews.find(id);
    if (it == pages.previews.end()) return not_found();
    const auto& p = it->second;
    // The page's own path answers the registered text without reading the back end.
    if (rel == p.path) return page_response(200, kHtmlType, p.html);
    auto normal = normalize_page_path(p.racine, rel);
    // A path that climbs above the root is answered with 403, not 404.
    if (!normal) return page_response(403, "text/plain", "");
    full = *normal;
    auto cached = p.cache.find(full);
    if (cached != p.cache.end()) return page_response(200, type, cached->second);
    where = p.backend;
    root = p.racine;
  }

  // `where` and `root` were copied so that the back-end read runs without the mutex held; the
  // preview may be closed meanwhile.
  Fetched got;
  try {
    got = fetch(app, where, root, full);
  } catch (const std::exception&) {
    return not_found();  // the error text is not sent to the frame
  }
  // A large local file is answered from the file itself and is not cached.
  if (got.file) {
    auto r = page_response(200, type, "");
    r.file = std::move(got.file);
    return r;
  }
  {
    std::lock_guard lock(pages.mutex);
    auto it = pages.previews.find(id);
    // The preview is looked up again because it may have been closed during the fetch; in that
    // case nothing is cached. The bytes are copied into the cache and then moved into the answer.
    if (it != pages.previews.end()) it->second.cache[full] = got.bytes;
  }
  return page_response(200, type, std::move(got.bytes));
}

}  // namespace tarnel::pageweb
