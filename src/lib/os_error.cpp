#include "lib/os_error.hpp"

#include <string.h>

#include "lib/command.hpp"

namespace tarnel {

std::string os_error_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the message, which may or may not be `buf`.
  const char* msg = strerror_r(code, buf, sizeof buf);
  std::string text = msg;
  text.append(" (os error ").append(std::to_string(code)).append(")");
  return text;
}

void throw_os_error(int code) { throw CommandError(os_error_text(code)); }

}  // namespace tarnel
