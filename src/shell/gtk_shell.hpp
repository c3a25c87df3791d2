#pragma once
// The window program's shell: the web context (app scheme, website data), the
// windows by label, the bridge between pages and the core, and the shell
// facilities of the pages ("shell:" requests).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "langue/menu.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "shell/web_window.hpp"

namespace tarnel::shell {

// The scheme of the app's pages: "tarnel://app/index.html".
inline constexpr const char* kAppScheme = "tarnel";
inline constexpr const char* kAppOrigin = "tarnel://app/";

class GtkShell : public Shell {
 public:
  // `web_extension_dir`: the folder of libtarnel_web_extension.so, which the
  // web processes load (it hands the core's events to the pages).
  explicit GtkShell(const std::string& web_extension_dir);
  ~GtkShell() override;

  // The core, once assembled. Commands are answered only from then on.
  void attach(App& app) { app_ = &app; }
  App& app() { return *app_; }
  WebKitWebContext* context() const { return context_; }

  // Opens a window, or gives the open one with that label.
  WebWindow& open_window(const WindowOptions& opts);
  WebWindow* find(const std::string& label);
  WebWindow* find(WebKitWebView* view);
  WebWindow* find(WebKitUserContentManager* content);

  // Shell interface.
  void deliver_event(const std::string& name, const std::string& payload) override;
  void take_event(const std::string& name, std::string payload) override;
  void exit(int code) override;
  void open_uri(const std::string& uri) override;
  void install_menu(const MenuModel& menu) override;
  void open_print_window(const std::string& title) override;
  void print_window(const WindowRef& window) override;

  // A request of a window's page (see bridge.cpp): `text` is the JSON request
  // {kind: "invoke", name, args} or {kind: "emit", event, payload}.
  void on_page_message(WebWindow& window, const std::string& text, std::unique_ptr<ReplySink> reply);

  // Called by a window when GTK asks to close it; true lets it close.
  bool on_close_request(WebWindow& window);
  void on_destroyed(WebWindow& window);
  // The web process of a window's page ended; `was_loaded`: the page had
  // finished loading.
  void on_page_ended(WebWindow& window, WebKitWebProcessTerminationReason reason, bool was_loaded);

  // Printing writes this PDF file without showing the print dialog (set by
  // the test build's hooks).
  void print_to_file(std::string file) { print_to_file_ = std::move(file); }

  // The text of a predefined item of the application menu in the menu's
  // language (Cut, Copy, ...); empty before the menu is built.
  std::string predefined_text(Predefined kind) const;

  // The code the program ends with, once exit was asked.
  std::optional<int> exit_code() const { return exit_code_; }

 private:
  void draw_menu(WebWindow& window);
  void run_predefined(WebWindow& window, Predefined kind);
  void expect_quit_answer();
  void quit_answered();
  void ask_quit_question();
  void close_quit_question();

  App* app_ = nullptr;
  WebKitWebsiteDataManager* data_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WebWindow>> windows_;
  std::optional<MenuModel> menu_;
  std::optional<int> exit_code_;
  std::optional<std::string> print_to_file_;
  // "quitter" sent, the main page not yet heard from: its answer is awaited
  // (a script run after the event), and the wait for it is over.
  bool quit_awaited_ = false;
  bool quit_late_ = false;
  guint quit_deadline_ = 0;
  // The window's own question while the page does not answer.
  GtkWidget* quit_question_ = nullptr;
};

}  // namespace tarnel::shell
