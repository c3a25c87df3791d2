#include "lib/setup.hpp"

#include <filesystem>

#include "langue/langue.hpp"
#include "langue/menu.hpp"
#include "platform/folders.hpp"

namespace tarnel {

void vider_apercus() {
  std::error_code ec;
  std::filesystem::remove_all(folders::cache_dir() / "apercus", ec);
}

std::optional<std::string> app_setup(App& app) {
  take_over_data_files();
  vider_apercus();
  std::string language = system_language();
  if (auto err = build_app_menu(app, language)) return err;
  // The assistant server starts here, once the menu stands.
  return std::nullopt;
}

}  // namespace tarnel
