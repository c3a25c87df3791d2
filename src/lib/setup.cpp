#include "lib/setup.hpp"

#include <filesystem>

#include "platform/folders.hpp"

namespace tarnel {

void vider_apercus() {
  std::error_code ec;
  std::filesystem::remove_all(folders::cache_dir() / "apercus", ec);
}

std::optional<std::string> app_setup(App& /*app*/) {
  vider_apercus();
  return std::nullopt;
}

}  // namespace tarnel
