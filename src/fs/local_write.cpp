// Local saving, creating, renaming and deleting.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>

#include "fs/local.hpp"
#include "fs/paths.hpp"
#include "fs/posix.hpp"
#include "fs/text.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/trash.hpp"

namespace tarnel::fs {
namespace {

// One writer at a time per file: an editor save and an assistant's write of
// the same file would otherwise share the temporary file.
class PathLock {
 public:
  explicit PathLock(std::string key) : key_(std::move(key)) {
    std::unique_lock lk(mutex_);
    auto& e = table_[key_];
    ++e.users;
    cv_.wait(lk, [&] { return !e.held; });
    e.held = true;
  }
  ~PathLock() {
    std::lock_guard lk(mutex_);
    auto it = table_.find(key_);
    it->second.held = false;
    if (--it->second.users == 0) table_.erase(it);
    cv_.notify_all();
  }
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;

 private:
  struct Entry {
    int users = 0;
    bool held = false;
  };
  std::string key_;
  static inline std::mutex mutex_;
  static inline std::condition_variable cv_;
  static inline std::map<std::string, Entry> table_;
};

// Where a save really writes: the file a chain of symbolic links ends at (so
// the link itself survives), in its folder's real path, and the temporary
// file beside it.
struct SaveTarget {
  std::string file;
  std::string dir;
  std::string temp;  // empty when the final name is no file name
};

std::string read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw_os_error(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

SaveTarget resolve_target(const std::string& path, const std::string& name) {
  std::string cur = join_path(parent_of(path), name);
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) throw_os_error(ELOOP);
    std::string to = read_link(cur);
    cur = !to.empty() && to[0] == '/' ? to : join_path(parent_of(cur), to);
  }
  SaveTarget t;
  t.dir = parent_of(cur);
  if (char* real = ::realpath(t.dir.c_str(), nullptr)) {
    t.dir = real;
    ::free(real);
  }
  auto final_name = last_component(cur);
  if (!final_name) {
    t.file = cur;
    return t;
  }
  t.file = join_path(t.dir, *final_name);
  t.temp = join_path(t.dir, "." + unicode::lossy_utf8(*final_name) + ".quilvane-tmp");
  return t;
}

}  // namespace

std::uint64_t write_local_file(const std::string& path, const std::string& content,
                               const std::string& encoding,
                               std::optional<std::uint64_t> expected_mtime) {
  auto name = last_component(path);
  SaveTarget target = name ? resolve_target(path, *name) : SaveTarget{path, "", ""};
  PathLock lock(target.file);

  if (expected_mtime) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && stat_mtime_ms(st) != *expected_mtime) {
      throw CommandError("CONFLIT");
    }
  }
  std::string bytes = encode_content(content, encoding);
  if (!name || target.temp.empty()) throw CommandError("Chemin invalide");

  struct stat old;
  bool exists = ::stat(target.file.c_str(), &old) == 0;

  // Whatever stands at the temporary name (a file left by a crash, or a link
  // planted to redirect the write) is removed, never followed.
  ::unlink(target.temp.c_str());
  UniqueFd fd(::open(target.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     exists ? 0600 : 0666));
  if (!fd) throw_os_error(errno);
  try {
    write_all(fd.get(), bytes);
    if (exists) {
      if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
        (void)::fchown(fd.get(), old.st_uid, old.st_gid);
      }
      (void)::fchmod(fd.get(), old.st_mode & 07777);
    }
    if (::fsync(fd.get()) != 0) throw_os_error(errno);
    if (fd.close() != 0) throw_os_error(errno);
  } catch (...) {
    ::unlink(target.temp.c_str());
    throw;
  }
  if (::rename(target.temp.c_str(), target.file.c_str()) != 0) {
    int e = errno;
    ::unlink(target.temp.c_str());
    throw_os_error(e);
  }
  // Makes the rename itself durable.
  UniqueFd dir(::open(target.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return modified_ms(path);
}

void create_local_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) throw_os_error(errno);
}

void create_local_dir(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) != 0) throw_os_error(errno);
}

void rename_local(const std::string& from, const std::string& to) {
  static const char* kTaken = "Un élément porte déjà ce nom.";
  struct stat st;
  if (::stat(to.c_str(), &st) == 0) throw CommandError(kTaken);
  // Refuses atomically too, so an entry appearing meanwhile (or a dangling
  // link at `to`) is never replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
  int e = errno;
  if (e == EEXIST) throw CommandError(kTaken);
  if (e == EINVAL || e == ENOSYS) {  // file system without the no-replace flag
    if (::rename(from.c_str(), to.c_str()) == 0) return;
    e = errno;
  }
  throw_os_error(e);
}

void delete_local(const std::string& path) {
  // "x/.." would name the parent of x once made absolute.
  if (!last_component(path)) throw CommandError("Chemin invalide");
  std::string abs = path;
  if (abs.empty() || abs[0] != '/') {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) throw_os_error(errno);
    abs = join_path(cwd, path);
    ::free(cwd);
  }
  if (auto err = trash::move_to_trash(abs)) throw CommandError(*err);
}

}  // namespace tarnel::fs
