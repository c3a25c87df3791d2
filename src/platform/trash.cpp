/*
 * Moves a path to the trash through GIO, answering nothing on success, else the error's text.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

namespace tarnel::trash {

std::optional<std::string> move_to_trash(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  GError* error = nullptr;
  bool ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return std::nullopt;
  // A failure without a GError or message still answers a fixed text, never nothing.
  std::string text = error && error->message ? error->message : "Échec de la mise à la corbeille";
  if (error) g_error_free(error);
  return text;
}

}  // namespace tarnel::trash
