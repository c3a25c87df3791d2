// The drag image file and the fetch folders, both in the cache folder.
#include "transfert/drag_icon.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "platform/folders.hpp"

namespace tarnel {

namespace stdfs = std::filesystem;

namespace {

void make_parents(const stdfs::path& dir) {
  std::error_code ec;
  stdfs::create_directories(dir, ec);
  if (ec) throw_os_error(ec.value());
}

}  // namespace

stdfs::path drag_icon_path() {
  const stdfs::path dir = folders::cache_dir();
  const stdfs::path path = dir / "glisser-icone.png";
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return path;
  make_parents(dir);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw_os_error();
  std::string_view bytes = drag_icon_bytes();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw_os_error(e);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) throw_os_error();
  return path;
}

stdfs::path new_fetch_folder(std::uint64_t millis) {
  const stdfs::path base = folders::cache_dir() / "glisser";
  make_parents(base);
  const std::string name = std::to_string(millis);
  for (unsigned n = 0;; ++n) {
    stdfs::path dir = base / (n == 0 ? name : name + "-" + std::to_string(n));
    if (::mkdir(dir.c_str(), 0755) == 0) return dir;
    if (errno != EEXIST) throw_os_error();
  }
}

}  // namespace tarnel
