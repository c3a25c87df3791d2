#pragma once
// The page previews by id.
#include <mutex>

namespace tarnel {

class Pages {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
