#pragma once
// A process-wide setting read and replaced whole from any thread: readers get
// a copy of the value in force, so a change never tears what they hold.
#include <mutex>

namespace tarnel {

template <class T>
class Setting {
 public:
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(const T& value) {
    std::lock_guard lock(mutex_);
    value_ = value;
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace tarnel
