#pragma once
// Pieces shared by the benchmark programs: a shell that drops everything, the
// median of a few runs, and the SFTP server named on a command line.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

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

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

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
