// The clean-up of temporary files that a killed process left behind.
//
// A temporary file is taken only when no process holds it (the program
// holds its own with an exclusive lock while they fill) and when it has not
// changed for an hour: a copy filled by another process that takes no lock
// (the server of an upload into this machine, a shared folder) changes
// every second while it runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <mutex>
#include <unordered_map>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"

namespace tarnel::fs {

namespace {

using Clock = std::chrono::steady_clock;

// A folder is looked at once a minute at most: a transfer of thousands of
// files into one folder reads it once, not once per file.
constexpr auto kLookAgain = std::chrono::minutes(1);
// Entries read per look: a folder of a hundred thousand entries costs a save
// a few milliseconds, and the next looks go on where this one stopped.
constexpr std::size_t kEntriesPerLook = 20000;
// How long a temporary file must have been left unchanged before it is
// taken for a leftover.
constexpr std::time_t kLeftoverAgeSeconds = 60 * 60;
// Folders remembered; beyond, the record starts over.
constexpr std::size_t kFoldersKept = 4096;

struct Look {
  Clock::time_point at;
  long resume = 0;  // where the next look starts (a position in the folder)
};

std::mutex& looks_mutex() {
  static std::mutex m;
  return m;
}

std::unordered_map<std::string, Look>& looks() {
  static auto* table = new std::unordered_map<std::string, Look>;
  return *table;
}

bool unchanged_for_long(const struct stat& st) {
  const std::time_t now = std::time(nullptr);
  return st.st_mtim.tv_sec <= now - kLeftoverAgeSeconds;
}

// Removes the entry when it is a regular file that no process holds and
// that has not changed for long. The lock is taken on the file itself, and
// the name must still name the file locked: a file made under that name
// meanwhile is someone else's.
void remove_if_left(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (!unchanged_for_long(st)) return;
  UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a copy is filling it
  struct stat again {};
  if (::fstatat(dir, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_dev != st.st_dev ||
      again.st_ino != st.st_ino || !unchanged_for_long(again)) {
    return;
  }
  (void)::unlinkat(dir, name, 0);
}

}  // namespace

void clean_leftovers(int folder, const std::string& dir) {
  const auto now = Clock::now();
  long resume = 0;
  {
    std::lock_guard lock(looks_mutex());
    auto& table = looks();
    auto it = table.find(dir);
    if (it != table.end() && now - it->second.at < kLookAgain) return;
    if (it == table.end()) {
      if (table.size() >= kFoldersKept) table.clear();
      it = table.emplace(dir, Look{}).first;
    }
    it->second.at = now;
    resume = it->second.resume;
  }
  int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  if (resume != 0) ::seekdir(d, resume);
  long next = 0;  // from the start again once the end is reached
  for (std::size_t read = 0;; ++read) {
    const long here = ::telldir(d);
    if (read == kEntriesPerLook) {
      next = here;
      break;
    }
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (!is_staged_name(e->d_name)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    remove_if_left(::dirfd(d), e->d_name);
  }
  ::closedir(d);
  std::lock_guard lock(looks_mutex());
  auto it = looks().find(dir);
  if (it != looks().end()) it->second.resume = next;
}

}  // namespace tarnel::fs
