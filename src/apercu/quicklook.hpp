#pragma once
// Quick previews: `quicklook` turns an EPUB book of any back end into a
// reading page in a fresh folder under "apercus" (the preview folder of the
// application's cache folder), and the scheme "qlpreview" serves that folder
// to the web view.
#include <filesystem>
#include <string>
#include <string_view>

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

// One answer of the scheme: the status, its only header "Content-Type" and
// the body.
struct QlResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// Answers a request of the scheme for `path` (the address's path without the
// query, "/" when empty): only regular files inside the preview folder, once
// links are resolved; 404 or 500 with "text/plain" and an empty body
// otherwise. Keeps no state.
QlResponse serve_qlpreview(std::string_view path);

}  // namespace apercu
}  // namespace tarnel
