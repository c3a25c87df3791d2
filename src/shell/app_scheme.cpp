#include "shell/app_scheme.hpp"

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "shell/gtk_shell.hpp"
#include "shell/page_files.hpp"

namespace tarnel::shell {
namespace {

void finish(WebKitURISchemeRequest* request, int status, const char* type, GBytes* bytes) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, type);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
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
  std::string key;
  for (int i = 0; i < 4; ++i) {
    char part[9];
    std::snprintf(part, sizeof part, "%08x", g_random_int());
    key += part;
  }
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

void register_preview_schemes(WebKitWebContext*, App&) {
  // "qlpreview": webkit_web_context_register_uri_scheme(context, "qlpreview", ...)
  //   answering with the core's qlpreview responder in the callback.
  // "pageweb": keep a reference to the request, run the core's page responder
  //   on the task runtime and finish the request on the main thread
  //   (main_thread::post); errors the page must see go out as responses with
  //   a status, since finish_error makes fetch() reject.
}

}  // namespace tarnel::shell
