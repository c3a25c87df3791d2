// The yardstick of the start-up benchmark: a minimal WebKitGTK window of the
// program's size showing a blank page. Prints "TARNEL_READY" once the page's
// load event has fired, like the program's test build (tarnel_test_window).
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

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Blank");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", nullptr);
  gtk_main();
  return 0;
}
