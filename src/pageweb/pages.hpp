#pragma once
// The page previews by id, and the server of the custom URI scheme "pageweb"
// that shows them: the page's own address answers the text registered by the
// editor, every other address the file of the same relative path on the
// page's back end (local disk, SFTP or FTP), fetched once and kept for the
// life of the preview.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apercu/emplacement.hpp"
#include "fs/posix.hpp"

namespace tarnel {

class App;

namespace pageweb {

// One registered preview.
struct PagePreview {
  std::string path;    // the page's path below `racine`, without leading "/"
  std::string racine;  // the site's root folder on the back end
  std::string html;    // the page's current text
  Emplacement backend;
  std::map<std::string, std::string> cache;  // full path -> bytes, only grows
};

// Local files up to this size are kept in a preview's cache; larger ones are
// answered from the disk in pieces at every request, so that memory stays
// flat whatever the site holds.
inline constexpr std::uint64_t kCachedFileLimit = 1 << 20;

// One answer of the scheme.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  // A large local file is answered from the file itself, in pieces; `body`
  // is then empty.
  std::optional<fs::FileBody> file;
  // Exactly "Content-Type" and "Cache-Control: no-store".
  std::vector<std::pair<std::string, std::string>> headers() const;
};

}  // namespace pageweb

class Pages {
 public:
  // Guards `previews` and `address_form`; never held across a file read.
  std::mutex mutex;
  std::map<std::string, pageweb::PagePreview> previews;
  // The address of a preview as the shell's web view loads it: "{id}" stands
  // for the preview id, the encoded page path follows. The window registers
  // the scheme with the id as the address's host, so that root-absolute links
  // of the previewed site ("/css/site.css") stay under the same preview; the
  // test host serves the same answers over HTTP under its own form.
  std::string address_form = "pageweb://{id}/";
};

namespace pageweb {

// Where a preview's files live, from a back-end id: "local", "sftp:{u32}" or
// "ftp:{u32}"; nothing for any other text.
std::optional<Emplacement> parse_backend(std::string_view text);

// Registers preview `id` (or replaces only the text of a registered one) and
// answers its address. Throws CommandError with "Identifiant d'aperçu
// invalide" or "Emplacement inconnu : {backend}".
std::string page_apercu(Pages& pages, const std::string& id, const std::string& backend,
                        const std::string& path, const std::string& racine, const std::string& html);

// Forgets preview `id` and its cached files; an unknown id is ignored.
void page_apercu_fermer(Pages& pages, const std::string& id);

// The full path on the back end of a relative request path below `root`, or
// nothing when the request climbs above the root.
std::optional<std::string> normalize_page_path(std::string_view root, std::string_view rel);

PageResponse page_response(int status, std::string content_type, std::string body);

// Answers one request of the scheme: `host` is the address's host (empty
// when it has none), `path` its path without the query ("/" when empty).
// Blocks while a file is read: run it on the task runtime.
PageResponse page_responder(App& app, std::string_view host, std::string_view path);

}  // namespace pageweb
}  // namespace tarnel
