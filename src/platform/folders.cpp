/*
 * Builds the program's folders by joining the identifier to GLib's user configuration, cache and
 * data folders, and creates the data folder on request; home_folder reads the environment instead.
 */
#include "platform/folders.hpp"

#include <glib.h>

#include <cerrno>
#include <cstdlib>

namespace tarnel::folders {

std::filesystem::path data_dir() {
  return std::filesystem::path(g_get_user_config_dir()) / kIdentifier;
}

int make_data_dir() {
  auto dir = data_dir();
  // g_mkdir_with_parents sets errno when it fails, so errno is read only after a failed call.
  return g_mkdir_with_parents(dir.c_str(), 0700) == 0 ? 0 : errno;
}

std::filesystem::path older_data_dir() {
  return std::filesystem::path(g_get_user_config_dir()) / kOlderIdentifier;
}

std::filesystem::path cache_dir() {
  return std::filesystem::path(g_get_user_cache_dir()) / kIdentifier;
}

std::filesystem::path web_data_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / kIdentifier / "webkit";
}

std::string home_folder() {
  if (const char* h = std::getenv("HOME")) return h;
  if (const char* h = std::getenv("USERPROFILE")) return h;
  return "";
}

}  // namespace tarnel::folders
