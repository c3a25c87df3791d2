#pragma once
// The folder watcher.
#include <mutex>

namespace tarnel {

class Watch {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
