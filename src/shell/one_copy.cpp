#include "shell/one_copy.hpp"

#include <gtk/gtk.h>

#include <filesystem>
#include <iostream>

#include "langue/menu.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "platform/folders.hpp"

namespace tarnel::shell {

std::string application_id(const std::string& data_folder) {
  // An element may not begin with a digit: "d" before the hash.
  gchar* sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, data_folder.c_str(), -1);
  std::string id = std::string(folders::kIdentifier) + ".d" + std::string(sum, 24);
  g_free(sum);
  return id;
}

namespace {

bool session_bus_named() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  auto bus = std::filesystem::path(g_get_user_runtime_dir()) / "bus";
  std::error_code ec;
  return std::filesystem::is_socket(bus, ec);
}

}  // namespace

bool OneCopy::forwarded() {
  std::error_code ec;
  auto folder = std::filesystem::weakly_canonical(folders::data_dir(), ec);
  if (ec) folder = folders::data_dir();
  app_ = g_application_new(application_id(folder.string()).c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     auto* me = static_cast<OneCopy*>(self);
                     if (me->activate_) me->activate_();
                   }),
                   this);
  GError* error = nullptr;
  // A bus that cannot be reached leaves the lock to decide.
  if (!g_application_register(app_, nullptr, &error)) {
    std::cerr << "Bus de session : " << error->message << std::endl;
    g_clear_error(&error);
    return false;
  }
  if (!g_application_get_is_remote(app_)) return false;
  g_application_activate(app_);
  if (GDBusConnection* bus = g_application_get_dbus_connection(app_)) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  return true;
}

OneCopy::~OneCopy() {
  if (app_) g_object_unref(app_);
}

OneCopy::Claim OneCopy::claim() {
  // Where the session names no bus, none is asked for (GLib would start one
  // for the display, left running after the program): the lock alone
  // decides.
  if (session_bus_named() && forwarded()) return Claim::Forwarded;
  try {
    lock_fd_ = take_program_lock();
    if (lock_fd_ < 0) return Claim::Elsewhere;
  } catch (const CommandError& e) {
    // A data folder that cannot hold the lock holds no data file either:
    // the copy starts and its commands say why they fail.
    std::cerr << "Verrou du dossier de données : " << e.what() << std::endl;
  }
  return Claim::Own;
}

void tell_running_elsewhere(const std::string& language) {
  auto texts = already_running_texts(language);
  std::cerr << texts.message << std::endl;
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_CLOSE,
                                             "%s", texts.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.detail.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), "Tarnel");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

}  // namespace tarnel::shell
