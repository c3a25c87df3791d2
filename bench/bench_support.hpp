#pragma once
// Pieces shared by the benchmark programs: a shell that drops everything and
// the median of a few runs.
#include <algorithm>
#include <string>
#include <vector>

#include "lib/app.hpp"

namespace tarnel::bench {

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

}  // namespace tarnel::bench
