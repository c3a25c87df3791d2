// Local listing and reading.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/local.hpp"
#include "fs/order.hpp"
#include "fs/paths.hpp"
#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "fs/text.hpp"
#include "fs/versions.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel::fs {

UniqueFd open_for_reading(const std::string& path) {
  // Without O_NONBLOCK, opening a named pipe waits for a writer, and the
  // reads run on the main thread. Regular files ignore the flag.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd) return fd;
  int e = errno;
  // Opening a socket fails with "No such device or address": say what it is.
  struct stat st;
  if (e == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) throw CommandError(kSpecialFileText);
  throw_os_error(e);
}

void check_exact_names(const std::string& path) {
  // The system would cut the path at a NUL: callers other than the page's
  // dispatcher (which refuses it first) get the same answer.
  if (path.find('\0') != std::string::npos) throw CommandError("Chemin invalide");
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (path.find(kReplacement) == std::string::npos) return;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto end = slash == std::string::npos ? path.size() : slash;
    std::string_view part(path.data() + start, end - start);
    if (part.find(kReplacement) != std::string_view::npos) {
      std::string dir = start == 0 ? "." : path.substr(0, start);
      if (DIR* d = ::opendir(dir.c_str())) {
        bool inexact = false;
        while (struct dirent* e = ::readdir(d)) {
          std::string_view raw = e->d_name;
          if (!unicode::valid_utf8(raw) && unicode::lossy_utf8(raw) == part) inexact = true;
        }
        ::closedir(d);
        if (inexact) throw CommandError(kInexactNameText);
      }
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
}

OpenFile open_regular(const std::string& path) {
  check_exact_names(path);
  OpenFile f{open_for_reading(path), {}};
  if (::fstat(f.fd.get(), &f.st) != 0) throw_os_error(errno);
  if (S_ISDIR(f.st.st_mode)) throw_os_error(EISDIR);
  // A device reports no size and may never end; a pipe or socket may never
  // answer. Neither is read.
  if (!S_ISREG(f.st.st_mode)) throw CommandError(kSpecialFileText);
  return f;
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

namespace {

// The program's own temporary files are no entries of the user's.
bool listed_name(std::string_view raw) {
  return raw != "." && raw != ".." && raw != ".DS_Store" && !is_staged_name(raw);
}

// Whether an entry is a folder or a link to one. The kind the folder
// records for each name (`type`, from readdir) spares a stat for all but
// links and entries of file systems that record none (DT_UNKNOWN): a
// hundred thousand stats cost more than reading the folder itself.
bool is_folder(int dfd, const char* raw, unsigned char type) {
  if (type == DT_DIR) return true;
  if (type != DT_LNK && type != DT_UNKNOWN) return false;
  struct stat st;
  return ::fstatat(dfd, raw, &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The entry `raw` of the folder open as `dfd`; `prefix` is the folder's
// path as text with its closing slash (lossy_utf8(join_path(folder, ""))):
// a name decodes alone, since no character spans the slash.
DirEntry entry_at(int dfd, std::string_view prefix, const char* raw, unsigned char type) {
  DirEntry e;
  e.name = unicode::lossy_utf8(raw);
  e.path.reserve(prefix.size() + e.name.size());
  e.path.append(prefix).append(e.name);
  e.is_dir = is_folder(dfd, raw, type);
  return e;
}

}  // namespace

std::vector<DirEntry> list_local_dir(const std::string& path) {
  check_exact_names(path);
  DIR* dir = ::opendir(path.c_str());
  if (!dir) throw_os_error(errno);
  std::vector<DirEntry> entries;
  int dfd = ::dirfd(dir);
  const std::string prefix = unicode::lossy_utf8(join_path(path, ""));
  while (struct dirent* d = ::readdir(dir)) {
    if (!listed_name(d->d_name)) continue;
    entries.push_back(entry_at(dfd, prefix, d->d_name, d->d_type));
  }
  ::closedir(dir);
  sort_entries(entries);
  return entries;
}

std::vector<DirEntry> list_local_entries(const std::string& path, const std::vector<std::string>& names) {
  if (names.size() > kMaxNamedEntries) throw CommandError("Trop de noms");
  check_exact_names(path);
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) throw_os_error(errno);
  std::vector<DirEntry> entries;
  const std::string prefix = unicode::lossy_utf8(join_path(path, ""));
  for (const auto& name : names) {
    if (name.empty() || name.find('/') != std::string::npos || name.find('\0') != std::string::npos ||
        !listed_name(name)) {
      continue;
    }
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(entry_at(dir.get(), prefix, name.c_str(), DT_UNKNOWN));
  }
  return entries;
}

FileContent read_local_file(const std::string& path) {
  // The size, the time and the bytes all come from one open file, so a file
  // replaced meanwhile never pairs one version's content with another's time.
  auto f = open_regular(path);
  auto size = static_cast<std::uint64_t>(f.st.st_size);
  if (size > kEditorLimit) throw CommandError(too_big_marker(size));
  auto mtime = stat_mtime_ms(f.st);
  // One byte past the limit is enough for decode_text to refuse a file that
  // grew meanwhile; more is never held in memory.
  auto bytes = read_up_to(f.fd.get(), 0, kEditorLimit + 1);
  f.fd.reset();
  // The save guard checks the file against the version the page was given.
  remember_version(path, Version::of(f.st, bytes));
  return decode_text(std::move(bytes), mtime);
}

std::string read_local_bytes(const std::string& path) {
  auto f = open_regular(path);
  return read_whole(f, kPreviewLimit, kPreviewTooBigText);
}

std::string read_whole(OpenFile& f, std::uint64_t limit, const char* too_big) {
  if (static_cast<std::uint64_t>(f.st.st_size) > limit) throw CommandError(too_big);
  auto bytes = read_up_to(f.fd.get(), 0, limit + 1);
  if (bytes.size() > limit) throw CommandError(too_big);
  return bytes;
}

namespace {

std::string real_path(const std::string& path) {
  check_exact_names(path);
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) throw_os_error(errno);
  std::string out = real;
  ::free(real);
  return out;
}

}  // namespace

OpenFile open_local_inside(const std::string& root, const std::string& path) {
  auto real_root = real_path(root);
  auto real = real_path(path);
  if (!is_inside(real_root, real)) throw CommandError(kOutsideRootText);
  auto f = open_regular(real);
  // A folder on the way may have been swapped for a link between the test
  // above and the opening: check what was really opened.
  auto opened = real_path("/proc/self/fd/" + std::to_string(f.fd.get()));
  if (!is_inside(real_root, opened)) throw CommandError(kOutsideRootText);
  return f;
}

std::string read_local_inside(const std::string& root, const std::string& path, std::uint64_t limit,
                              const char* too_big) {
  auto f = open_local_inside(root, path);
  return read_whole(f, limit, too_big);
}

FilePart read_local_part(const std::string& path, bool fin) {
  auto f = open_regular(path);
  auto size = static_cast<std::uint64_t>(f.st.st_size);
  std::uint64_t offset = fin && size > kExtractWindow ? size - kExtractWindow : 0;
  auto window = read_up_to(f.fd.get(), offset, kExtractWindow);
  f.fd.reset();
  if (window.size() < size) cut_to_lines(window, fin);
  return decode_part(std::move(window), size, fin);
}

}  // namespace tarnel::fs
