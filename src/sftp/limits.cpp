#include "sftp/limits.hpp"

#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tarnel::sftp {
namespace {

std::mutex g_mutex;
bool g_loaded = false;
Limits g_limits;

void load_from_env() {
  const char* env = std::getenv("TARNEL_SFTP_LIMITS_MS");
  if (!env) return;
  std::vector<long> v;
  std::stringstream ss(env);
  std::string cell;
  while (std::getline(ss, cell, ',')) {
    try {
      v.push_back(std::stol(cell));
    } catch (...) {
      return;
    }
  }
  Millis* fields[] = {&g_limits.connect, &g_limits.auth_step, &g_limits.sftp_open,
                      &g_limits.request, &g_limits.probe,     &g_limits.keepalive};
  for (std::size_t i = 0; i < v.size() && i < 6; ++i) {
    if (v[i] > 0) *fields[i] = Millis(v[i]);
  }
}

}  // namespace

Limits limits() {
  std::lock_guard lock(g_mutex);
  if (!g_loaded) {
    g_loaded = true;
    load_from_env();
  }
  return g_limits;
}

void set_limits(const Limits& l) {
  std::lock_guard lock(g_mutex);
  g_loaded = true;
  g_limits = l;
}

}  // namespace tarnel::sftp
