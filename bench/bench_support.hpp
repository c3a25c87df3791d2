#pragma once
// Pieces shared by the benchmark programs.
#include <cstdlib>
#include <string>

#include "lib/app.hpp"
#include "sftp/connect.hpp"

namespace tarnel::bench {

// A shell that drops events and ignores the window's facilities.
struct NullShell : Shell {
  void deliver_event(const std::string&, const std::string&) override {}
  void exit(int) override {}
  void open_uri(const std::string&) override {}
  void install_menu(const MenuModel&) override {}
  void open_print_window(const std::string&) override {}
  void print_window(const WindowRef&) override {}
};

// The server of the command line "HOST PORT USER KEY ...", reached with the key.
inline sftp::Target key_target(char** argv) {
  sftp::Target t;
  t.host = argv[1];
  t.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  t.user = argv[3];
  t.keys = {argv[4]};
  return t;
}

}  // namespace tarnel::bench
