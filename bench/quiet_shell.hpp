#pragma once
// A shell for benchmarks: events go to `deliver_event` (nowhere unless
// overridden), every other facility does nothing.
#include "lib/app.hpp"

namespace tarnel::bench {

struct QuietShell : Shell {
  void deliver_event(const std::string&, const std::string&) override {}
  void exit(int) override {}
  void open_uri(const std::string&) override {}
  void install_menu(const MenuModel&) override {}
  void open_print_window(const std::string&) override {}
  void print_window(const WindowRef&) override {}
};

}  // namespace tarnel::bench
