#include "lib/data_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel {

namespace {

[[noreturn]] void throw_errno(int err) { throw_os_error(err); }

}  // namespace

std::filesystem::path data_file_path(const std::string& name) {
  if (int err = folders::make_data_dir()) throw_errno(err);
  return folders::data_dir() / name;
}

std::string read_whole_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      throw_errno(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // Without waiting: a named pipe of that name reads as empty instead of
  // holding the caller.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file is an empty list: a folder that cannot be read
    // says so rather than hiding what it holds.
    if (errno == ENOENT) return std::nullopt;
    throw_errno(errno);
  }
  std::string out;
  int err = 0;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (static_cast<std::uint64_t>(st.st_size) > kMaxDataFileBytes) {
    err = EFBIG;
  }
  char buf[65536];
  while (err == 0) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // A file that grows while it is read is held to the same bound.
    if (out.size() > kMaxDataFileBytes) err = EFBIG;
  }
  ::close(fd);
  if (err != 0) throw_errno(err);
  if (!unicode::valid_utf8(out)) {
    throw CommandError("le contenu n'est pas de l'UTF-8 valide");
  }
  return out;
}

void write_file_atomic(const std::filesystem::path& path, const std::string& text,
                       unsigned mode) {
  auto dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) throw_errno(errno);
  try {
    write_file_atomic_at(dfd, path.filename().string(), text, mode);
  } catch (...) {
    ::close(dfd);
    throw;
  }
  ::close(dfd);
}

void write_file_atomic_at(int dir, const std::string& name, const std::string& text, unsigned mode) {
  // A new file of a name nobody can have guessed, never reached through a link.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    unsigned char bytes[6];
    if (::getentropy(bytes, sizeof bytes) != 0) throw_errno(errno);
    static const char digits[] = "0123456789abcdef";
    temp = "." + name.substr(0, 200) + ".";
    for (unsigned char b : bytes) {
      temp += digits[b >> 4];
      temp += digits[b & 0x0f];
    }
    fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && (errno != EEXIST || attempt >= 16)) throw_errno(errno);
  }
  auto fail = [&](int err) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir, temp.c_str(), 0);
    throw_errno(err);
  };
  if (int err = write_all(fd, text)) fail(err);
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) fail(errno);
  // The rename replaces whatever has the name, a link included, and never
  // writes through it.
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) fail(errno);
  ::fsync(dir);
}

int write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += static_cast<std::size_t>(n);
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int rename_without_replacing(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return err;
  // File systems without the no-replace rename: a hard link never replaces.
  if (::linkat(dir, from, dir, to, 0) != 0) return errno;
  ::unlinkat(dir, from, 0);
  return 0;
}

std::string data_file_busy_text(const std::string& name) {
  return "« " + name + " » est resté occupé par une autre copie de Tarnel : rien n'a été enregistré.";
}

std::string data_file_lock_name(const std::string& name) { return "." + name + ".verrou"; }

namespace {

std::mutex& thread_lock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace

DataFileLock::DataFileLock(const std::string& name) : thread_(thread_lock(name)) {
  auto path = data_file_path(data_file_lock_name(name));
  // Opened for reading only: flock needs no more.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) throw_errno(errno);
  // Taken in turns rather than waited for without end: another copy that
  // keeps the file (stuck, or waiting for the keyring to be unlocked) makes
  // this save fail after kDataFileLockWait.
  const auto deadline = std::chrono::steady_clock::now() + kDataFileLockWait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
    int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
      ::close(fd_);
      fd_ = -1;
      if (err == EWOULDBLOCK) throw CommandError(data_file_busy_text(name));
      throw_errno(err);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(1));
  }
}

int take_program_lock() {
  auto path = data_file_path(kProgramLockFile);
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) throw_errno(errno);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
    int err = errno;
    if (err == EINTR) continue;
    ::close(fd);
    if (err == EWOULDBLOCK) return -1;
    throw_errno(err);
  }
}

DataFileLock::~DataFileLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tarnel
