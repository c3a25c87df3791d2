#pragma once
// The system's own text for an error number, as every command reports a
// failure of the operating system: the message, then " (os error N)".
#include <cerrno>
#include <string>

namespace tarnel {

// "No such file or directory (os error 2)".
std::string os_error_text(int code);

// Throws CommandError with os_error_text(code).
[[noreturn]] void throw_os_error(int code = errno);

}  // namespace tarnel
