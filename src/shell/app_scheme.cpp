#include "shell/app_scheme.hpp"

#include <gio/gunixinputstream.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "apercu/quicklook.hpp"
#include "langue/langue.hpp"
#include "langue/ui_language.hpp"
#include "lib/main_thread.hpp"
#include "lib/runtime.hpp"
#include "pageweb/pages.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_files.hpp"

namespace tarnel::shell {
namespace {

// Answers with the bytes; with "Cache-Control: no-store" unless `only_type`
// (the answer's only header is then its media type).
void finish(WebKitURISchemeRequest* request, int status, const char* type, GBytes* bytes, bool only_type = false) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  if (!only_type) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

struct Stashed {
  GBytes* bytes;
  gint64 since;
};
std::map<std::string, Stashed> g_stash;
constexpr const char* kBytesPath = "/__bytes/";

GBytes* take_stashed(const std::string& key) {
  auto it = g_stash.find(key);
  if (it == g_stash.end()) return nullptr;
  GBytes* b = it->second.bytes;
  g_stash.erase(it);
  return b;
}

// The app page, starting the import of its translation table at once: the
// table of the language the page will choose by the same rule (its stored
// choice, kept by the core too, else the preferred languages).
GBytes* index_page() {
  GBytes* bytes = page::lookup("index.html");
  if (!bytes) return nullptr;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string html = page::with_table_import(std::string(data, size),
                                             program_language(stored_language(), preferred_ui_languages()));
  g_bytes_unref(bytes);
  auto* owned = new std::string(std::move(html));
  return g_bytes_new_with_free_func(owned->data(), owned->size(),
                                    [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
}

void serve_app(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string path = webkit_uri_scheme_request_get_path(request);
  GBytes* bytes = nullptr;
  if (!g_str_has_prefix(uri, kAppOrigin)) {
    // another host of the scheme: nothing there
  } else if (path.rfind(kBytesPath, 0) == 0) {
    if ((bytes = take_stashed(path.substr(std::strlen(kBytesPath))))) {
      finish(request, 200, "application/octet-stream", bytes);
      g_bytes_unref(bytes);
      return;
    }
  } else if (path == "/index.html") {
    bytes = index_page();
  } else if (path.size() > 1) {
    bytes = page::lookup(path.substr(1));
  }
  if (!bytes) {
    // An answer with a status, so that fetch() sees a 404 rather than failing.
    GBytes* none = g_bytes_new_static("introuvable", 11);
    finish(request, 404, "text/plain; charset=utf-8", none);
    g_bytes_unref(none);
    return;
  }
  finish(request, 200, page::mime_type(path), bytes);
  g_bytes_unref(bytes);
}

}  // namespace

std::string unguessable_name() {
  unsigned char bits[16];
  for (std::size_t got = 0; got < sizeof bits;) {
    ssize_t n = ::getrandom(bits + got, sizeof bits - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) g_error("getrandom : %s", g_strerror(errno));
  }
  std::string name;
  for (unsigned char b : bits) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  return name;
}

std::string stash_bytes(std::vector<std::uint8_t> bytes) {
  gint64 now = g_get_monotonic_time();
  for (auto it = g_stash.begin(); it != g_stash.end();) {
    if (now - it->second.since > 60 * G_USEC_PER_SEC) {
      g_bytes_unref(it->second.bytes);
      it = g_stash.erase(it);
    } else {
      ++it;
    }
  }
  std::string key = unguessable_name();
  auto* data = new std::vector<std::uint8_t>(std::move(bytes));
  GBytes* b = g_bytes_new_with_free_func(data->data(), data->size(),
                                         [](gpointer d) { delete static_cast<std::vector<std::uint8_t>*>(d); }, data);
  g_stash[key] = {b, now};
  return std::string(kAppOrigin) + (kBytesPath + 1) + key;
}

void register_app_scheme(WebKitWebContext* context) {
  webkit_web_context_register_uri_scheme(context, kAppScheme, serve_app, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAppScheme);
}

namespace {

// The body of an answer made on a task, owned by the answer until the
// stream lets it go.
template <class Response>
GBytes* body_bytes(const std::shared_ptr<Response>& response) {
  return g_bytes_new_with_free_func(
      response->body.data(), response->body.size(),
      [](gpointer r) { delete static_cast<std::shared_ptr<Response>*>(r); }, new std::shared_ptr<Response>(response));
}

// Answers with a file read in pieces by the web view, so that a large one
// never sits in memory; a file that cannot be handed over answers 404.
void finish_file(WebKitURISchemeRequest* request, const char* type, const fs::FileBody& file,
                 std::initializer_list<std::pair<const char*, const char*>> headers) {
  int fd = ::dup(file.fd->get());
  if (fd < 0) {
    GBytes* none = g_bytes_new_static("", 0);
    finish(request, 404, "text/plain", none, true);
    g_bytes_unref(none);
    return;
  }
  GInputStream* stream = g_unix_input_stream_new(fd, TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  if (headers.size() > 0) {
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value);
    webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A "pageweb" request: the address's host (the preview id in the window's
// address form) and its path, still percent-encoded.
void serve_pageweb(WebKitURISchemeRequest* request, gpointer app_ptr) {
  auto& app = *static_cast<App*>(app_ptr);
  std::string host, path = "/";
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    if (const char* h = g_uri_get_host(uri)) host = h;
    if (const char* p = g_uri_get_path(uri); p && *p) path = p;
    g_uri_unref(uri);
  }
  g_object_ref(request);
  task_runtime().spawn([&app, request, host = std::move(host), path = std::move(path)] {
    auto response = std::make_shared<pageweb::PageResponse>(pageweb::page_responder(app, host, path));
    main_thread::post([request, response] {
      if (response->file) {
        finish_file(request, response->content_type.c_str(), *response->file, {{"Cache-Control", "no-store"}});
      } else {
        GBytes* bytes = body_bytes(response);
        finish(request, response->status, response->content_type.c_str(), bytes);
        g_bytes_unref(bytes);
      }
      g_object_unref(request);
    });
  });
}

// A "qlpreview" request: a file of the preview folder, opened on the task
// runtime and answered on the main thread with its media type and the book's
// content policy, the web view reading the file in pieces.
void serve_qlpreview(WebKitURISchemeRequest* request, gpointer) {
  std::string path = "/";
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr)) {
    if (const char* p = g_uri_get_path(uri); p && *p) path = p;
    g_uri_unref(uri);
  }
  g_object_ref(request);
  task_runtime().spawn([request, path = std::move(path)] {
    auto response = std::make_shared<apercu::QlResponse>(apercu::serve_qlpreview(path));
    main_thread::post([request, response] {
      if (response->file) {
        finish_file(request, response->content_type.c_str(), *response->file,
                    {{"Content-Security-Policy", response->policy.c_str()}});
      } else {
        GBytes* bytes = body_bytes(response);
        finish(request, response->status, response->content_type.c_str(), bytes, true);
        g_bytes_unref(bytes);
      }
      g_object_unref(request);
    });
  });
}

}  // namespace

void register_preview_schemes(WebKitWebContext* context, App& app) {
  webkit_web_context_register_uri_scheme(context, "qlpreview", serve_qlpreview, nullptr, nullptr);
  webkit_web_context_register_uri_scheme(context, "pageweb", serve_pageweb, &app, nullptr);
  // Secure, so that the app's own (secure) page may frame them; CORS-enabled,
  // so that requests of a previewed page to its own site are not refused
  // outright (the answers carry no CORS header: a sandboxed page still cannot
  // read them from a script).
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"qlpreview", "pageweb"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
}

}  // namespace tarnel::shell
