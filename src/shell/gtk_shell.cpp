#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <unistd.h>

#include "langue/langue.hpp"
#include "app/page_lost.hpp"
#include "lib/page_message.hpp"
#include "lib/quit.hpp"
#include "platform/folders.hpp"
#include "shell/app_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/facilities.hpp"
#include "shell/menu_bar.hpp"
#include "shell/page_files.hpp"

namespace tarnel::shell {
namespace {

// How long the main page has to show it is alive once asked to quit, before
// the window asks the user itself.
constexpr guint kQuitAnswerMs = 4000;

}  // namespace

GtkShell::GtkShell(const std::string& web_extension_dir) {
  // The page is dark: the menu bar and the program's dialogs are too.
  // Scroll bars are plain ones, not overlays: the page paints in software,
  // and an overlay scroll bar of the editor repainted its whole scroller at
  // every frame for as long as it showed (after each key, scroll or change),
  // frames that the next keys waited behind. The web process takes the
  // setting from this process.
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", TRUE, "gtk-overlay-scrolling", FALSE, nullptr);
  }
  // Local storage and the rest of the pages' data live in the program's own
  // folders and survive restarts.
  auto data = folders::web_data_dir();
  auto cache = folders::cache_dir() / "webkit";
  data_ = webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory",
                                          cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data_);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_web_extensions_directory(context_, web_extension_dir.c_str());
  // The page picks its language from navigator.languages: the same list the
  // menu's language comes from.
  auto languages = preferred_ui_languages();
  if (!languages.empty()) {
    std::vector<const gchar*> names;
    for (const auto& l : languages) names.push_back(l.c_str());
    names.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context_, names.data());
  }
  register_app_scheme(context_);
}

GtkShell::~GtkShell() {
  if (quit_deadline_) g_source_remove(quit_deadline_);
  close_quit_question();
  windows_.clear();
  if (context_) g_object_unref(context_);
  if (data_) g_object_unref(data_);
}

WebWindow& GtkShell::open_window(const WindowOptions& opts) {
  if (auto* w = find(opts.label)) return *w;
  auto win = std::make_unique<WebWindow>(*this, opts);
  auto& ref = *win;
  windows_[opts.label] = std::move(win);
  // The application menu is drawn on the main window.
  if (opts.label == "main") draw_menu(ref);
  return ref;
}

WebWindow* GtkShell::find(const std::string& label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

WebWindow* GtkShell::find(WebKitWebView* view) {
  for (auto& [label, w] : windows_) {
    if (w->view() == view) return w.get();
  }
  return nullptr;
}

WebWindow* GtkShell::find(WebKitUserContentManager* content) {
  for (auto& [label, w] : windows_) {
    if (webkit_web_view_get_user_content_manager(w->view()) == content) return w.get();
  }
  return nullptr;
}

void GtkShell::deliver_event(const std::string& name, const std::string& payload) { take_event(name, payload); }

void GtkShell::take_event(const std::string& name, std::string payload) {
  // A copy for each window but the last, which takes the text itself.
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    if (std::next(it) == windows_.end()) {
      it->second->queue_event(name, std::move(payload));
    } else {
      it->second->queue_event(name, payload);
    }
  }
  if (name == "quitter") expect_quit_answer();
}

// The main page answers "quitter": it quits, or asks the user about busy
// terminals and unsaved files. A page that does not run a script within the
// delay (busy, stuck) does not lose the request, nor does the program quit
// behind its back: the window asks the user itself, quit anyway or wait. The
// page keeps its chance meanwhile: its answer closes the question and it
// takes over. After a wait, the next quit request asks again at once while
// the page is still silent. With no page to answer (its process ended, it is
// still loading), what it held is lost already: the program ends.
void GtkShell::expect_quit_answer() {
  WebWindow* w = find(std::string("main"));
  if (!w) return;
  if (!w->page_loaded()) {
    std::cerr << "Pas de page pour répondre à la demande de quitter : fin du programme" << std::endl;
    exit(0);
    return;
  }
  w->flush_events();
  if (quit_question_) {
    gtk_window_present(GTK_WINDOW(quit_question_));
    return;
  }
  if (quit_awaited_) {
    // The page has not taken the earlier request yet; this one follows it.
    if (quit_late_) ask_quit_question();
    return;
  }
  quit_awaited_ = true;
  quit_late_ = false;
  quit_deadline_ = g_timeout_add(kQuitAnswerMs, [](gpointer self) -> gboolean {
    auto* shell = static_cast<GtkShell*>(self);
    shell->quit_deadline_ = 0;
    shell->quit_late_ = true;
    std::cerr << "La page ne répond pas à la demande de quitter : question de la fenêtre" << std::endl;
    shell->ask_quit_question();
    return G_SOURCE_REMOVE;
  }, this);
  // Run after the events just sent: its answer means the page took them,
  // unless another page has replaced it since.
  struct Ping {
    GtkShell* shell;
    unsigned generation;
  };
  webkit_web_view_evaluate_javascript(
      w->view(), "true", -1, kBridgeWorld, nullptr, nullptr,
      [](GObject* view, GAsyncResult* res, gpointer data) {
        std::unique_ptr<Ping> ping(static_cast<Ping*>(data));
        GError* error = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), res, &error);
        if (v) g_object_unref(v);
        if (error) {
          g_error_free(error);
          return;  // the deadline decides
        }
        GtkShell* shell = ping->shell;
        WebWindow* main = shell->find(std::string("main"));
        if (!shell->quit_awaited_ || !main || main->page_generation() != ping->generation) return;
        shell->quit_answered();
      },
      new Ping{this, w->page_generation()});
}

// The page took the quit requests: it decides from here on.
void GtkShell::quit_answered() {
  quit_awaited_ = false;
  quit_late_ = false;
  if (quit_deadline_) {
    g_source_remove(quit_deadline_);
    quit_deadline_ = 0;
  }
  close_quit_question();
}

void GtkShell::ask_quit_question() {
  WebWindow* w = find(std::string("main"));
  if (!w || quit_question_) return;
  const QuitQuestionTexts texts = quit_question_texts(menu_language());
  GtkWidget* d = gtk_message_dialog_new(w->window(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                        GTK_BUTTONS_NONE, "%s", texts.question.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", texts.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(d), texts.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), texts.wait_button.c_str(), GTK_RESPONSE_CANCEL);
  GtkWidget* quit = gtk_dialog_add_button(GTK_DIALOG(d), texts.quit_button.c_str(), GTK_RESPONSE_ACCEPT);
  gtk_style_context_add_class(gtk_widget_get_style_context(quit), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
  // Enter and Escape wait: quitting takes a deliberate choice.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
  g_signal_connect(d, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (GTK_WIDGET(dialog) != shell->quit_question_) return;
    shell->close_quit_question();
    if (response != GTK_RESPONSE_ACCEPT) return;  // wait: the page keeps its chance
    std::cerr << "Fin du programme à la demande de l'utilisateur, sans réponse de la page" << std::endl;
    if (shell->app_) shell->app_->quitting().exchange(true);
    shell->exit(0);
  }), this);
  // Gone with the main window: nothing left to ask about.
  g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget* dialog, gpointer self) {
    auto* shell = static_cast<GtkShell*>(self);
    if (shell->quit_question_ == dialog) shell->quit_question_ = nullptr;
  }), this);
  quit_question_ = d;
  gtk_widget_show(d);
  gtk_window_present(GTK_WINDOW(d));
}

void GtkShell::close_quit_question() {
  if (!quit_question_) return;
  GtkWidget* d = quit_question_;
  quit_question_ = nullptr;
  gtk_widget_destroy(d);
}

void GtkShell::on_page_ended(WebWindow& window, WebKitWebProcessTerminationReason reason, bool was_loaded) {
  if (quit_awaited_ && window.label() == "main") {
    // The page asked to quit is gone: nothing will answer, and what it held
    // is lost already.
    std::cerr << "Page arrêtée pendant la demande de quitter : fin du programme" << std::endl;
    exit(0);
    return;
  }
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "mémoire dépassée"
                    : reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API ? "arrêt demandé"
                                                                     : "processus arrêté";
  // What the dead page held, nobody else can reach: its terminals, its panel
  // runs, the connections no assistant works on.
  if (app_ && window.label() == "main") end_lost_page_holdings(*app_);
  // A page whose process ends again before it has loaded would only end
  // again: it stays blank (closing the window still ends the program).
  if (!was_loaded) {
    std::cerr << "Page « " << window.label() << " » arrêtée (" << why << ") avant la fin de son chargement"
              << std::endl;
    return;
  }
  std::cerr << "Page « " << window.label() << " » arrêtée (" << why << ") : rechargement" << std::endl;
  // The core keeps its state; the page starts again and says so in its status
  // line ("#relance").
  window.load(window.page_file() + "#relance");
}

void GtkShell::exit(int code) {
  exit_code_ = code;
  end_child_processes();
  for (auto& [label, w] : windows_) w->flush_events();
  std::fflush(stdout);
  std::fflush(stderr);
  if (gtk_main_level() > 0) {
    gtk_main_quit();
    // Should the loop not end (a nested loop, a stuck handler), the process
    // ends anyway with the code asked for.
    g_timeout_add_full(G_PRIORITY_HIGH, 2000, [](gpointer code) -> gboolean {
      _exit(GPOINTER_TO_INT(code));
    }, GINT_TO_POINTER(code), nullptr);
  } else {
    _exit(code);
  }
}

void GtkShell::open_uri(const std::string& uri) {
  std::string err = open_address(uri);
  if (!err.empty()) g_warning("%s", err.c_str());
}

void GtkShell::install_menu(const MenuModel& menu) {
  // The page sets its language and recent list at every start, mostly to
  // what the menu already shows: the bar is then left as it is (a new one
  // costs its widgets and a layout of the window).
  if (menu_ && *menu_ == menu) return;
  menu_ = menu;
  if (WebWindow* w = find(std::string("main"))) draw_menu(*w);
}

std::string GtkShell::predefined_text(Predefined kind) const {
  if (!menu_) return {};
  for (const auto& sub : menu_->submenus) {
    for (const auto& e : sub.entries) {
      if (e.kind == MenuEntry::Kind::Predefined && e.predefined == kind) return e.text;
    }
  }
  return {};
}

void GtkShell::draw_menu(WebWindow& window) {
  if (!menu_) return;
  MenuActions actions;
  actions.chosen = [this, label = window.label()](const std::string& id) {
    if (!app_) return;
    WebWindow* w = find(label);
    bool for_page = id.rfind("fichier-", 0) == 0 || id.rfind("vue-", 0) == 0;
    GdkEvent* current = gtk_get_current_event();
    if (w && for_page && current && current->type == GDK_KEY_PRESS) {
      // A shortcut: the page acts on it after the keys typed before it, which
      // the web view may still hold.
      w->after_keys_sent_before(current, [this, id] { on_menu_event(*app_, id); });
    } else {
      on_menu_event(*app_, id);
    }
    if (current) gdk_event_free(current);
  };
  actions.predefined = [this, label = window.label()](Predefined kind) {
    if (WebWindow* w = find(label)) run_predefined(*w, kind);
  };
  // Accelerators of the previous menu go with the old group.
  GtkAccelGroup* accel = window.accel_group();
  gtk_accel_group_disconnect(accel, nullptr);
  window.set_menu_bar(build_menu_bar(*menu_, accel, actions));
}

void GtkShell::run_predefined(WebWindow& window, Predefined kind) {
  const char* editing = nullptr;
  switch (kind) {
    case Predefined::About: show_about(window.window(), menu_->about); return;
    case Predefined::Undo: editing = WEBKIT_EDITING_COMMAND_UNDO; break;
    case Predefined::Redo: editing = WEBKIT_EDITING_COMMAND_REDO; break;
    case Predefined::Cut: editing = WEBKIT_EDITING_COMMAND_CUT; break;
    case Predefined::Copy: editing = WEBKIT_EDITING_COMMAND_COPY; break;
    case Predefined::Paste: editing = WEBKIT_EDITING_COMMAND_PASTE; break;
    case Predefined::SelectAll: editing = WEBKIT_EDITING_COMMAND_SELECT_ALL; break;
    case Predefined::Minimize: gtk_window_iconify(window.window()); return;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(window.window())) gtk_window_unmaximize(window.window());
      else gtk_window_maximize(window.window());
      return;
    case Predefined::FullScreen: {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window.window()));
      bool full = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN);
      if (full) gtk_window_unfullscreen(window.window());
      else gtk_window_fullscreen(window.window());
      return;
    }
    default: return;  // no counterpart here
  }
  webkit_web_view_execute_editing_command(window.view(), editing);
}

void GtkShell::open_print_window(const std::string& title) {
  WebWindow* w = find("impression");
  if (w) {
    gtk_window_set_title(w->window(), title.c_str());
  } else {
    w = &open_window({"impression", title, 860, 1000, 0, 0});
  }
  w->load("print.html");
  gtk_window_present(w->window());
}

void GtkShell::print_window(const WindowRef& ref) {
  WebWindow* w = find(ref.label);
  if (!w) throw std::runtime_error("Fenêtre introuvable : " + ref.label);
  WebKitPrintOperation* op = webkit_print_operation_new(w->view());
  if (const auto& file = print_to_file_) {
    // Straight to a PDF file through GTK's file printer, no dialog.
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    gchar* uri = g_filename_to_uri(file->c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    webkit_print_operation_set_print_settings(op, settings);
    g_object_unref(settings);
    // The operation lives until the job is done.
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* o, gpointer) { g_object_unref(o); }),
                     nullptr);
    webkit_print_operation_print(op);
    return;
  }
  webkit_print_operation_run_dialog(op, w->window());
  g_object_unref(op);
}

void GtkShell::on_page_message(WebWindow& window, const std::string& text, std::unique_ptr<ReplySink> reply) {
  // Each message has its own reply channel here; the id only decides whether
  // a faulty message is answered or dropped, as in every host.
  PageMessage msg = read_page_message(text);
  if (refuse_faulty(msg, [&](std::uint64_t) { return std::move(reply); })) return;
  std::string name = msg.kind == PageMessage::Kind::Emit ? std::string("emit") : msg.name;
  // The rest of a reply of any window's page.
  if (name == kTextPart) {
    send_text_part(window, msg.args, *reply);
    return;
  }
  if (name == kListingPart) {
    send_listing_part(window, msg.args, *reply);
    return;
  }
  if (name == kPointerSeen) {
    const Json& a = msg.args;
    if (a.is_object() && a.contains("start")) {
      window.input_order().page_reports();
    } else if (a.is_object() && a.contains("silent")) {
      std::optional<std::array<double, 4>> place;
      const Json& p = a["silent"];
      if (p.is_array() && p.size() == 4 && std::all_of(p.begin(), p.end(), [](const Json& v) { return v.is_number(); })) {
        place = std::array<double, 4>{p[0].get<double>(), p[1].get<double>(), p[2].get<double>(), p[3].get<double>()};
      }
      window.input_order().silent_frame(place);
    } else {
      window.input_order().release_seen();
    }
    reply->resolve("null");
    return;
  }
  if (name == kTerminalFocus) {
    const Json& a = msg.args;
    window.set_terminal_focused(a.is_object() && a.contains("terminal") && a["terminal"] == true);
    reply->resolve("null");
    return;
  }
  if (name == kPrimaryText) {
    send_primary_text(std::move(reply));
    return;
  }
  if (!page::shell_allowed_from(window.label(), name)) {
    reply->reject("Commande refusée dans cette fenêtre : " + name);
    return;
  }
  if (msg.kind == PageMessage::Kind::Emit) {
    deliver_event(msg.event, msg.payload);
    reply->resolve("null");
    return;
  }
  const Json& args = msg.args;
  if (name.rfind("shell:", 0) == 0) {
    run_facility(*this, window, name, args, std::move(reply));
    return;
  }
  // Events queued before this request reach the page before its reply.
  window.flush_events();
  if (!app_ || !app_->commands().find(name)) {
    reply->reject(unknown_command_text(name));
    return;
  }
  dispatch_command(*app_, name, args, WindowRef{window.label(), &window}, std::move(reply));
}

bool GtkShell::on_close_request(WebWindow& window) {
  if (!app_) return true;
  return tarnel::on_close_request(*app_, window.label());
}

void GtkShell::on_destroyed(WebWindow& window) {
  auto it = windows_.find(window.label());
  if (it == windows_.end() || it->second.get() != &window) return;
  // The object goes once GTK is done with the signal.
  auto* owned = it->second.release();
  windows_.erase(it);
  bool main_gone = owned->label() == "main";
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer w) -> gboolean {
    delete static_cast<WebWindow*>(w);
    return G_SOURCE_REMOVE;
  }, owned, nullptr);
  // The main window goes only once quitting: the program ends with it.
  if (main_gone) exit(exit_code_.value_or(0));
}

}  // namespace tarnel::shell
