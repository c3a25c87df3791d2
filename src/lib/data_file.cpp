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
  std::string tmpl = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  std::unique_ptr<char[]> name(new char[tmpl.size() + 1]);
  std::memcpy(name.get(), tmpl.c_str(), tmpl.size() + 1);
  int fd = ::mkostemp(name.get(), O_CLOEXEC);
  if (fd < 0) throw_errno(errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(name.get());
    throw_errno(err);
  };
  if (int err = write_all(fd, text)) fail(err);
  if (::fchmod(fd, mode) != 0) fail(errno);
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(name.get());
    throw_errno(err);
  }
  if (::rename(name.get(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(name.get());
    throw_errno(err);
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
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
