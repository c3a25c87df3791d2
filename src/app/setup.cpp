#include "app/setup.hpp"

#include <cstdio>
#include <filesystem>

#include "fs/data_files.hpp"
#include "langue/langue.hpp"
#include "langue/menu.hpp"
#include "lib/takeover.hpp"
#include "mcp/server.hpp"
#include "platform/folders.hpp"
#include "platform/open_files.hpp"
#include "platform/signals.hpp"

namespace tarnel {

void vider_apercus() {
  std::error_code ec;
  std::filesystem::remove_all(folders::cache_dir() / "apercus", ec);
}

std::optional<std::string> app_setup(App& app) {
  // A write past the file size limit or into a closed pipe fails with its
  // error instead of ending the program (the hosts do it at their start
  // too; again here for any other host of the core).
  platform::ignore_write_signals();
  // Before any connection or terminal opens: desktops often start programs
  // with a soft limit far below the hard one.
  platform::raise_open_files_limit();
  take_over_data_files();
  // What killed saves of earlier runs left in the data folder; never a file
  // that a running copy fills.
  fs::clean_data_folder();
  vider_apercus();
  std::string language = system_language();
  if (auto err = build_app_menu(app, language)) return err;
  // The program runs on without the assistant server when it cannot start.
  if (auto err = mcp_server_start(app)) std::fprintf(stderr, "Serveur MCP non démarré : %s\n", err->c_str());
  return std::nullopt;
}

}  // namespace tarnel
