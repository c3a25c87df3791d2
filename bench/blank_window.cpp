// The yardstick of the start-up and typing benchmarks: a minimal WebKitGTK
// window of the program's size. Prints "TARNEL_READY" once the page's load
// event has fired, like the program's test build (tarnel_test_window).
//
//   tarnel_blank_window            a blank page (bench/startup.py)
//   tarnel_blank_window URI        the page at URI, drawn in software as the
//                                  program draws its own (bench/typing); what
//                                  the page posts to the message handler
//                                  "bench" is printed as "TARNEL_MESSAGE <text>"
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

static void on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view,
      "if (document.readyState !== 'complete')"
      "  await new Promise((r) => addEventListener('load', r, { once: true }));"
      "return performance.timeOrigin;",
      -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer) {
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, nullptr);
        // The page's time origin (ms since the epoch) lets the benchmark's
        // trace say when the blank page's navigation began.
        double origin = v ? jsc_value_to_double(v) : 0;
        if (v) g_object_unref(v);
        std::printf("TARNEL_ORIGIN %.1f\nTARNEL_READY\n", origin);
        std::fflush(stdout);
      },
      nullptr);
}

static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::printf("TARNEL_MESSAGE %s\n", text);
  std::fflush(stdout);
  g_free(text);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* page = argc > 1 ? argv[1] : nullptr;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Blank");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view;
  if (page) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_message), nullptr);
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    view = webkit_web_view_new_with_user_content_manager(content);
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  } else {
    view = webkit_web_view_new();
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  if (page) {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page);
  } else {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", nullptr);
  }
  gtk_main();
  return 0;
}
