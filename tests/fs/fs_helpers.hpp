/*
 * Test helpers that write and read whole files as raw bytes, set a file's modification time, read
 * its permission bits, and bind a unix stream socket at a path, closing its descriptor on
 * destruction.
 */
#pragma once
// Files for the local file tests.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarnel::test {

inline void put(const std::filesystem::path& p, const std::string& bytes) {
  // Truncating drops any older, longer content, so the file holds exactly `bytes`.
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

inline std::string get(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets the modification time, in nanoseconds since 1970 (negative before).
inline void set_mtime_ns(const std::filesystem::path& p, long long ns) {
  auto sys = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(ns));
  // from_sys converts from the 1970-based system clock, whose epoch file_clock need not share.
  std::filesystem::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  ::stat(p.c_str(), &st);
  // Keeps permission, setuid, setgid and sticky bits and drops the type bits: 0100600 gives 0600.
  return st.st_mode & 07777;
}

// A unix socket bound at `p`, closed when the test ends.
struct BoundSocket {
  explicit BoundSocket(const std::filesystem::path& p) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~BoundSocket() { ::close(fd); }
  // Copying is deleted so the descriptor is closed exactly once.
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  int fd;
  bool bound = false;
};

}  // namespace tarnel::test
