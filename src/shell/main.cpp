// The window program: the core in a GTK window with a WebKitGTK web view.
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "langue/langue.hpp"
#include "langue/ui_language.hpp"
#include "lib/app.hpp"
#include "lib/main_thread.hpp"
#include "lib/quit.hpp"
#include "app/setup.hpp"
#include "platform/signals.hpp"
#include "shell/app_scheme.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/menu_bar.hpp"
#include "shell/one_copy.hpp"
#include "shell/page_files.hpp"
#ifdef TARNEL_WITH_TEST_HOOKS
#include "shell/test_hooks.hpp"
#endif

namespace {

// GTK's own texts (the titles and buttons of its dialogs) and the system's
// error texts come from gettext, in the language LANGUAGE names: the
// program's language, as the page chose it, rather than only the desktop's.
// Set once, before GTK starts and before any thread runs (the environment is
// not safe to change later); a change in the menu takes effect at the next
// start, as the page's own does. Programs the core starts get the user's
// LANGUAGE back.
std::string use_program_language() {
  using namespace tarnel;
  auto preferred = preferred_ui_languages();
  std::string code = program_language(stored_language(), preferred);
  const char* user = std::getenv("LANGUAGE");
  record_user_language(user ? std::optional<std::string>(user) : std::nullopt);
  setenv("LANGUAGE", gettext_languages(code, preferred).c_str(), 1);
  std::setlocale(LC_ALL, "");
  // gettext ignores LANGUAGE in the "C" locale, not in its UTF-8 form.
  const char* messages = std::setlocale(LC_MESSAGES, nullptr);
  if (!messages || std::strcmp(messages, "C") == 0 || std::strcmp(messages, "POSIX") == 0) {
    std::setlocale(LC_MESSAGES, "C.UTF-8");
  }
  gtk_disable_setlocale();
  return code;
}

// Brings the window forward at a later launch's request. On X11 with the X
// server's time of now: a window manager that prevents focus stealing takes
// the request as one that follows the user's launch.
void bring_forward(GtkWindow* window) {
  guint32 time = GDK_CURRENT_TIME;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (gw && GDK_IS_X11_WINDOW(gw)) time = gdk_x11_get_server_time(gw);
  gtk_window_present_with_time(window, time);
}

// The folder of the web process's part of the window: web-extension/ beside
// the program in the build, lib/tarnel/ beside its bin/ once installed; the
// test build uses its build's.
std::optional<std::string> web_extension_dir() {
#ifdef TARNEL_TEST_WEB_EXTENSION_DIR
  return std::string(TARNEL_TEST_WEB_EXTENSION_DIR);
#else
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  for (auto dir : {exe.parent_path() / "web-extension", exe.parent_path().parent_path() / "lib" / "tarnel"}) {
    if (std::filesystem::is_regular_file(dir / "libtarnel_web_extension.so", ec)) return dir.string();
  }
  return std::nullopt;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  platform::ignore_write_signals();
  // Without its part in the web process the window would show a page that
  // hears nothing of the core: said before anything starts.
  const auto extension_dir = web_extension_dir();
  if (!extension_dir) {
    std::cerr << "Tarnel est incomplet : libtarnel_web_extension.so manque à côté du programme." << std::endl;
    return 1;
  }
  const std::string language = use_program_language();
  g_set_prgname("tarnel");
  g_set_application_name("Tarnel");
  // One copy per data folder: a later launch starts nothing of its own.
  shell::OneCopy one_copy;
  switch (one_copy.claim()) {
    case shell::OneCopy::Claim::Forwarded:
      return 0;
    case shell::OneCopy::Claim::Elsewhere:
      shell::tell_running_elsewhere(language);
      return 1;
    case shell::OneCopy::Claim::Own:
      break;
  }
  gtk_init(&argc, &argv);
  main_thread::adopt();
  if (GdkPixbuf* icon = shell::program_icon()) gtk_window_set_default_icon(icon);

  shell::GtkShell gtk(*extension_dir);
  App app(gtk);
  gtk.attach(app);
  shell::register_preview_schemes(gtk.context(), app);

  // The page starts loading first, so that its web process starts while the
  // core is assembled and set up. Nothing of the page reaches the core before
  // the main loop runs (below, after the setup step): its requests for files
  // and its commands all come through the main loop.
  auto& main_window = gtk.open_window({"main", "Tarnel", 1400, 900, 800, 500, page::style_variable("--bg")});
  main_window.load("index.html");
  one_copy.on_activate([&gtk] {
    if (auto* w = gtk.find("main")) bring_forward(w->window());
  });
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
