// Local listing and reading.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/local.hpp"
#include "fs/order.hpp"
#include "fs/paths.hpp"
#include "fs/posix.hpp"
#include "fs/text.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel::fs {

UniqueFd open_for_reading(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer, and the
  // reads run on the main thread. Regular files ignore the flag.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_os_error(errno);
  return fd;
}

std::string read_up_to(int fd, std::uint64_t offset, std::uint64_t max) {
  std::string out;
  // A regular file is read into one buffer sized once from what it holds
  // (plus the byte that shows it grew); anything else grows chunk by chunk.
  std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(max, 1 << 20));
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > offset) {
    chunk = static_cast<std::size_t>(std::min<std::uint64_t>(max, static_cast<std::uint64_t>(st.st_size) - offset + 1));
  }
  std::size_t have = 0;
  while (have < max) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max - have, chunk));
    // Fill the room left before growing, so a sized buffer is never regrown.
    if (out.size() > have) {
      want = std::min(want, out.size() - have);
    } else {
      out.resize(have + want);
    }
    ssize_t n = ::pread(fd, out.data() + have, want, static_cast<off_t>(offset + have));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

struct stat stat_or_throw(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno);
  return st;
}

}  // namespace

std::uint64_t stat_mtime_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) throw CommandError("Date de modification antérieure à 1970");
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

std::string home_dir() {
  auto home = folders::home_folder();
  if (home.empty()) throw CommandError("Dossier personnel introuvable");
  return home;
}

std::uint64_t modified_ms(const std::string& path) { return stat_mtime_ms(stat_or_throw(path)); }

std::vector<DirEntry> list_local_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw_os_error(errno);
  std::vector<DirEntry> entries;
  int dfd = ::dirfd(dir);
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view raw = d->d_name;
    if (raw == "." || raw == ".." || raw == ".DS_Store") continue;
    DirEntry e;
    e.name = unicode::lossy_utf8(raw);
    e.path = unicode::lossy_utf8(join_path(path, raw));
    struct stat st;
    e.is_dir = ::fstatat(dfd, d->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  sort_entries(entries);
  return entries;
}

FileContent read_local_file(const std::string& path) {
  auto st = stat_or_throw(path);
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > kEditorLimit) throw CommandError(too_big_marker(size));
  auto fd = open_for_reading(path);
  // One byte past the limit is enough for decode_text to refuse a file that
  // grew meanwhile; more is never held in memory.
  auto bytes = read_up_to(fd.get(), 0, kEditorLimit + 1);
  fd.reset();
  auto mtime = modified_ms(path);
  return decode_text(std::move(bytes), mtime);
}

std::string read_local_bytes(const std::string& path) {
  auto st = stat_or_throw(path);
  if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit) throw CommandError(kPreviewTooBigText);
  auto fd = open_for_reading(path);
  auto bytes = read_up_to(fd.get(), 0, kPreviewLimit + 1);
  if (bytes.size() > kPreviewLimit) throw CommandError(kPreviewTooBigText);
  return bytes;
}

FilePart read_local_part(const std::string& path, bool fin) {
  auto fd = open_for_reading(path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
  auto size = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t offset = fin && size > kExtractWindow ? size - kExtractWindow : 0;
  auto window = read_up_to(fd.get(), offset, kExtractWindow);
  fd.reset();
  if (window.size() < size) cut_to_lines(window, fin);
  return decode_part(std::move(window), size, fin);
}

}  // namespace tarnel::fs
