#include "lib/data_file.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel {

namespace {

[[noreturn]] void throw_errno(int err) { throw_os_error(err); }

}  // namespace

std::filesystem::path data_file_path(const std::string& name) {
  auto dir = folders::data_dir();
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) throw_errno(errno);
  return dir / name;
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
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  std::string out = read_whole_file(path);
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

std::mutex& data_file_lock(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> g(guard);
  auto& m = locks[name];
  if (!m) m = std::make_unique<std::mutex>();
  return *m;
}

}  // namespace tarnel
