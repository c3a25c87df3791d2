#pragma once
// Quick previews: `quicklook` turns an EPUB book of any back end into a
// reading page in a fresh folder under "apercus" (the preview folder of the
// application's cache folder), and the scheme "qlpreview" serves that folder
// to the web view.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "fs/posix.hpp"

namespace tarnel {

class App;

namespace apercu {

// The preview folder, created with every missing level; throws CommandError
// with the system's text when it cannot be made.
std::filesystem::path apercus_dir();

// Whether a document's path names an EPUB book (".epub" in any case).
bool is_epub(std::string_view path);

inline constexpr const char* kNotEpubText = "L'aperçu passe par Quick Look, disponible seulement sur macOS.";

// The address before "<n>/Lecture.html" in the answers of `quicklook`:
// "qlpreview://localhost/" in the window; the test host serves the same
// folder over HTTP and sets its own.
std::string quicklook_base();
void set_quicklook_base(std::string base);

// One answer of the scheme: the status, its header "Content-Type", for a
// file its content policy, and the body: empty for a failure, the opened
// file (handed over in pieces) for a success.
struct QlResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<fs::FileBody> file;
  // "Content-Security-Policy" of a book's files: loads only from the book's
  // own address, no connections. Empty for failures.
  std::string policy;
};

// Answers a request of the scheme for `path` (the address's path without the
// query, "/" when empty): only regular files inside the preview folder, once
// links are resolved; 404 or 500 with "text/plain" and an empty body
// otherwise. Keeps no state.
QlResponse serve_qlpreview(std::string_view path);

// The content policy of the files of the book whose folder is `book` (its
// number): every load from the book's own address only, inline scripts and
// styles allowed, no fetch, no WebSocket, no form sent anywhere.
std::string book_policy(std::string_view book);

}  // namespace apercu
}  // namespace tarnel
