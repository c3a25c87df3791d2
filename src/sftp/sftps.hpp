#pragma once
// The SFTP sessions by connection id.
#include <mutex>

namespace tarnel {

class Sftps {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
