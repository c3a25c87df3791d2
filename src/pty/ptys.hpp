#pragma once
// The local terminals by id.
#include <mutex>

namespace tarnel {

class Ptys {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
