#pragma once
// The URI schemes of the web context: the app's own pages, and the preview
// schemes of the page.
#include <webkit2/webkit2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel {
class App;
}

namespace tarnel::shell {

// Serves the embedded page on "tarnel://app/...", registered as a secure,
// CORS-enabled scheme (secure-context APIs such as the clipboard need it).
void register_app_scheme(WebKitWebContext* context);

// Keeps raw bytes of a reply for one fetch by the bridge and gives their
// one-time address ("tarnel://app/__bytes/<random>"). Bytes not fetched within
// a minute are dropped.
std::string stash_bytes(std::vector<std::uint8_t> bytes);

// 128 random bits of the system's generator, in hexadecimal: a name no page
// can guess.
std::string unguessable_name();

// The preview schemes "qlpreview" (the preview folder's files: EPUB reading
// pages) and "pageweb" (page previews), each answered from a task and
// finished on the main thread.
//
// "pageweb" addresses take the host form "pageweb://{id}/{path}" (see
// Pages::address_form): the preview id is the host, so that a root-absolute
// link of the previewed site ("/css/site.css") resolves under the same
// preview.
void register_preview_schemes(WebKitWebContext* context, App& app);

}  // namespace tarnel::shell
