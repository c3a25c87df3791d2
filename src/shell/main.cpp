// The window program: the core in a GTK window with a WebKitGTK web view.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "lib/app.hpp"
#include "lib/main_thread.hpp"
#include "lib/quit.hpp"
#include "app/setup.hpp"
#include "shell/app_scheme.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/menu_bar.hpp"
#include "shell/page_files.hpp"
#ifdef TARNEL_WITH_TEST_HOOKS
#include "shell/test_hooks.hpp"
#endif

int main(int argc, char** argv) {
  using namespace tarnel;
  g_set_prgname("tarnel");
  g_set_application_name("Tarnel");
  gtk_init(&argc, &argv);
  main_thread::adopt();
  if (GdkPixbuf* icon = shell::program_icon()) gtk_window_set_default_icon(icon);

  shell::GtkShell gtk;
  App app(gtk);
  gtk.attach(app);
  shell::register_preview_schemes(gtk.context(), app);

  // The page starts loading first, so that its web process starts while the
  // core is assembled and set up. Nothing of the page reaches the core before
  // the main loop runs (below, after the setup step): its requests for files
  // and its commands all come through the main loop.
  auto& main_window = gtk.open_window({"main", "Tarnel", 1400, 900, 800, 500, page::style_variable("--bg")});
  main_window.load("index.html");
  assemble(app);
  if (auto err = app_setup(app)) {
    std::cerr << "Échec de la mise en route : " << *err << std::endl;
    return 1;
  }
#ifdef TARNEL_WITH_TEST_HOOKS
  // The test build only (tarnel_test_window): scripts from standard input.
  shell::start_test_hooks(gtk);
#endif

  // An exit request of the system (a signal) goes through the quit protocol.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(sig, [](gpointer a) -> gboolean {
      auto& app = *static_cast<App*>(a);
      if (on_exit_request(app, std::nullopt)) app.shell().exit(0);
      return G_SOURCE_CONTINUE;
    }, &app);
  }

  gtk_main();
  std::fflush(stdout);
  std::fflush(stderr);
  // Workers of the task runtime may still be blocked: end without waiting.
  _exit(gtk.exit_code().value_or(0));
}
