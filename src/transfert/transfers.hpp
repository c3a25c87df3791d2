#pragma once
// The running transfers by id.
#include <mutex>

namespace tarnel {

class Transfers {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
