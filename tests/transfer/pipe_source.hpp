#pragma once
// A named pipe as the local source of an upload: the copy reads what the
// test writes, and waits for the test between two pieces.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "test_support.hpp"

namespace tarnel::test {

class PipeSource {
 public:
  explicit PipeSource(const std::filesystem::path& p) : path_(p) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
  }
  ~PipeSource() { close(); }
  // Writes `n` bytes once the copy has opened the pipe; false when the copy
  // closed it before taking them all.
  bool write(std::size_t n) {
    if (fd_ < 0) {
      bool opened = pump_until([&] {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return fd_ >= 0;
      }, std::chrono::seconds(30));
      EXPECT_TRUE(opened) << "nobody opened the pipe";
      if (!opened) return false;
      ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    }
    std::string data(n, 'p');
    return ::write(fd_, data.data(), n) == static_cast<ssize_t>(n);
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace tarnel::test
