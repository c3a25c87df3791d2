#pragma once
// Wall-clock time as the data files record it.
#include <chrono>
#include <cstdint>

namespace tarnel {

// Whole milliseconds since 1970-01-01 00:00 UTC (negative when the clock is
// set earlier).
inline std::int64_t unix_time_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace tarnel
