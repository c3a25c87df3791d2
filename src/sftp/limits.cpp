#include "sftp/limits.hpp"

#include <mutex>

namespace tarnel::sftp {
namespace {

std::mutex g_mutex;
Limits g_limits;

}  // namespace

Limits limits() {
  std::lock_guard lock(g_mutex);
  return g_limits;
}

void set_limits(const Limits& l) {
  std::lock_guard lock(g_mutex);
  g_limits = l;
}

}  // namespace tarnel::sftp
