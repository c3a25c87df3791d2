/*
 * Keeps one process-wide table, guarded by a mutex, from a path to the last Version remembered for
 * it. A Version holds the device, inode, size, mtime, ctime and a hash of the bytes.
 * remember_version stores a Version with a rising stamp, and once the table passes 4096 paths it
 * evicts the path with the oldest stamp. known_version and forget_version read and drop entries.
 * same_file_state compares the stat fields only, not the hash.
 */
#include "fs/versions.hpp"

#include <functional>
#include <map>
#include <mutex>

namespace tarnel::fs {
namespace {

// Paths remembered at most; the oldest entry goes first.
constexpr std::size_t kMaxVersions = 4096;

struct Table {
  std::mutex mutex;
  // Only remember_version renews a stamp; known_version does not, so eviction drops the path
  // remembered longest ago.
  std::map<std::string, std::pair<Version, std::uint64_t>> by_path;  // version, age stamp
  std::uint64_t stamp = 0;
};

Table& table() {
  static Table t;
  return t;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::uint64_t digest_of(std::string_view bytes) { return std::hash<std::string_view>{}(bytes); }

Version Version::of(const struct stat& st, std::string_view bytes) {
  Version v;
  v.dev = st.st_dev;
  v.ino = st.st_ino;
  v.size = st.st_size;
  v.mtime = st.st_mtim;
  v.ctime = st.st_ctim;
  v.digest = digest_of(bytes);
  return v;
}

bool Version::same_file_state(const struct stat& st) const {
  return dev == st.st_dev && ino == st.st_ino && size == st.st_size && same_time(mtime, st.st_mtim) &&
         same_time(ctime, st.st_ctim);
}

std::uint64_t Version::mtime_ms() const {
  // Times before the epoch give 0; tv_sec 2 and tv_nsec 500000000 give 2500.
  if (mtime.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(mtime.tv_sec) * 1000 + static_cast<std::uint64_t>(mtime.tv_nsec) / 1000000;
}

void remember_version(const std::string& path, const Version& v) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  // operator[] overwrites the entry of a path already known, so the table grows only with new
  // paths.
  t.by_path[path] = {v, ++t.stamp};
  // Each call adds at most one path, so removing a single entry brings 4097 paths back to 4096;
  // finding it takes a linear scan.
  if (t.by_path.size() <= kMaxVersions) return;
  auto oldest = t.by_path.begin();
  for (auto it = t.by_path.begin(); it != t.by_path.end(); ++it) {
    if (it->second.second < oldest->second.second) oldest = it;
  }
  t.by_path.erase(oldest);
}

std::optional<Version> known_version(const std::string& path) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  auto it = t.by_path.find(path);
  if (it == t.by_path.end()) return std::nullopt;
  return it->second.first;
}

void forget_version(const std::string& path) {
  auto& t = table();
  std::lock_guard lock(t.mutex);
  t.by_path.erase(path);
}

}  // namespace tarnel::fs
