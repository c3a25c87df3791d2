// Loaded by WebKit into the window's web process (libtarnel_web_extension.so,
// see web_window.cpp): hands the core's events to the page. The window sends
// each batch as a message "tarnel-events" whose parameter is the list of
// texts name, payload (a JSON text), name, payload..., in order; they become
// the strings of an array given to the page's window.__tarnelEvents
// (src/shell/js/window_main.js), in the page's own world of the top frame.
// A batch evaluated as a script instead would leave its text, hundreds of
// kilobytes for a terminal's flood, to the engine's compiled code, memory
// its collector does not count: the web process grew by hundreds of
// megabytes between its collections.
#include <webkit2/webkit-web-extension.h>

#include <cstring>

#include "shell/engine_tuning.hpp"
#include "shell/event_texts.hpp"

namespace {

constexpr const char* kEvents = "tarnel-events";
// The app's pages (gtk_shell.hpp's kAppOrigin): no other page hears the core.
constexpr const char* kAppOrigin = "tarnel://app/";

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (std::strcmp(webkit_user_message_get_name(message), kEvents) != 0) return FALSE;
  GVariant* texts = webkit_user_message_get_parameters(message);
  if (!texts || !g_variant_is_of_type(texts, G_VARIANT_TYPE_STRING_ARRAY)) return TRUE;
  const char* uri = webkit_web_page_get_uri(page);
  if (!uri || !g_str_has_prefix(uri, kAppOrigin)) return TRUE;
  // The page's top frame is in this process (the app's own page, no frame of
  // another site above it), which is all the call needs.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  WebKitFrame* frame = webkit_web_page_get_main_frame(page);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!frame) return TRUE;
  JSCContext* js = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  JSCValue* deliver = jsc_context_get_value(js, "__tarnelEvents");
  // Before the page has set up (or once it has gone), events go nowhere, as
  // they would for a page that has not yet asked for them.
  if (jsc_value_is_function(deliver)) {
    JSCValue* list = tarnel::shell::event_texts_array(js, texts);
    JSCValue* result = jsc_value_function_call(deliver, JSC_TYPE_VALUE, list, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(list);
    // What the page's handlers threw is the page's to report.
    jsc_context_clear_exception(js);
  }
  g_object_unref(deliver);
  g_object_unref(js);
  return TRUE;
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  tarnel::shell::tune_engine();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
}
