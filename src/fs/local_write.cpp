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
#include "fs/staged_file.hpp"
#include "fs/text.hpp"
#include "fs/versions.hpp"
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

// One key per file for the lock, whatever path names it: its folder's real
// path and its name.
std::string lock_key(const std::string& file) {
  std::string dir = parent_of(file);
  if (char* real = ::realpath(dir.c_str(), nullptr)) {
    dir = real;
    ::free(real);
  }
  return join_path(dir, last_component(file).value_or(file));
}

// A path ending in "/" names a folder: saving or creating a file there would
// write the file and then report the folder's failure.
bool folder_form(const std::string& path) {
  return path.empty() || path.back() == '/' || (path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0);
}

void refuse_folder_form(const std::string& path) {
  if (folder_form(path)) throw CommandError("Chemin invalide");
}

// The save guard: the file on disk must still be the version the page saw.
// Its time in milliseconds must match; when this service read or wrote that
// version, its identity and bytes must match too, for two versions made
// within one tick of the file system's clock share their time.
void check_guard(const std::string& path, std::uint64_t expected) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return;  // gone: the save makes it again
  if (stat_mtime_ms(st) != expected) throw CommandError("CONFLIT");
  auto known = known_version(path);
  if (!known || known->mtime_ms() != expected) return;
  if (!known->same_file_state(st)) throw CommandError("CONFLIT");
  // Changed in place within one tick and at the same size: only the bytes
  // tell. A file that cannot be read back is taken as changed.
  try {
    auto f = open_regular(path);
    if (!known->same_file_state(f.st) ||
        digest_of(read_up_to(f.fd.get(), 0, static_cast<std::uint64_t>(known->size) + 1)) != known->digest) {
      throw CommandError("CONFLIT");
    }
  } catch (const CommandError&) {
    throw CommandError("CONFLIT");
  }
}

}  // namespace

std::uint64_t write_local_file(const std::string& path, const std::string& content,
                               const std::string& encoding,
                               std::optional<std::uint64_t> expected_mtime) {
  check_exact_names(path);
  // A path ending in "/" names a folder: nothing is resolved or written. A
  // link is saved through: the file it names is replaced, the link stays.
  // The file's folder is opened here, once: every later step of the save
  // acts in it.
  auto place = folder_form(path) ? std::nullopt : resolve_place(path, true);
  PathLock lock(place ? lock_key(place->path()) : path);

  if (expected_mtime) check_guard(path, *expected_mtime);
  std::string bytes = encode_content(content, encoding);
  if (!place) throw CommandError("Chemin invalide");

  StagedFile staged(std::move(*place));
  struct stat now {};
  try {
    write_all(staged.fd(), bytes);
  } catch (...) {
    staged.abandon();
    throw;
  }
  // The version just written, from the file itself (a rename changes its
  // change time): the next save of the page is checked against it.
  staged.commit(true, &now);
  remember_version(path, Version::of(now, bytes));
  // Makes the rename itself durable.
  UniqueFd dir(::openat(staged.folder_fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) (void)::fsync(dir.get());
  return stat_mtime_ms(now);
}

void create_local_file(const std::string& path) {
  refuse_folder_form(path);
  check_exact_names(path);
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) throw_os_error(errno);
}

void create_local_dir(const std::string& path) {
  check_exact_names(path);
  if (::mkdir(path.c_str(), 0777) != 0) throw_os_error(errno);
}

void rename_local(const std::string& from, const std::string& to) {
  static const char* kTaken = "Un élément porte déjà ce nom.";
  refuse_folder_form(from);
  refuse_folder_form(to);
  check_exact_names(from);
  check_exact_names(to);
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
  check_exact_names(path);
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
