#pragma once
// The terminals on servers by id.
#include <mutex>

namespace tarnel {

class SshTerms {
 public:
  std::mutex mutex;
};

}  // namespace tarnel
