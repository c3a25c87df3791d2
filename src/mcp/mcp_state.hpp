#pragma once
// The assistant server's sessions by token, and the port it listens on.
#include <cstdint>
#include <mutex>

namespace tarnel {

class Mcp {
 public:
  std::mutex mutex;
  std::uint16_t port = 0;  // 0 until the server is started
};

}  // namespace tarnel
