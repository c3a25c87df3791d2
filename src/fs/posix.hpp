#pragma once
// Small POSIX helpers of the local file service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarnel::fs {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns 0, or -1 with errno set.
  int close() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// Milliseconds since 1970 of a modification time; throws CommandError for a
// time before 1970.
std::uint64_t stat_mtime_ms(const struct stat& st);

// Opens for reading; throws the system's error text on failure.
UniqueFd open_for_reading(const std::string& path);

// Reads from `fd` at `offset` until `max` bytes or the end of the file;
// interrupted reads are repeated. Throws the system's error text.
std::string read_up_to(int fd, std::uint64_t offset, std::uint64_t max);

// Writes every byte; throws the system's error text.
void write_all(int fd, const std::string& bytes);

}  // namespace tarnel::fs
