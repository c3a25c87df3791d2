#include "platform/open_files.hpp"

#include <sys/resource.h>

#include <limits>

namespace tarnel::platform {

namespace {

unsigned long as_count(rlim_t v) {
  if (v == RLIM_INFINITY || v > std::numeric_limits<unsigned long>::max()) {
    return std::numeric_limits<unsigned long>::max();
  }
  return static_cast<unsigned long>(v);
}

}  // namespace

unsigned long open_files_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  return as_count(r.rlim_cur);
}

unsigned long raise_open_files_limit() {
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) return 0;
  if (r.rlim_cur < r.rlim_max) {
    rlimit raised = r;
    raised.rlim_cur = r.rlim_max;
    // An unlimited hard limit is refused by Linux for this resource: the
    // system's ceiling on open files is the most it takes then.
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 && r.rlim_max == RLIM_INFINITY) {
      raised.rlim_cur = 1u << 20;
      ::setrlimit(RLIMIT_NOFILE, &raised);
    }
  }
  return open_files_limit();
}

}  // namespace tarnel::platform
