#pragma once
// The FTP connections by connection id.
#include <mutex>

namespace tarnel {

class Ftps {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
