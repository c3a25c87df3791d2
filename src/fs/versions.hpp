#pragma once
// What the local file service last read or wrote at each path: the file's
// identity and a digest of its bytes. The save guard compares the file on
// disk with it, since a modification time in milliseconds (or in seconds, on
// some file systems) cannot tell apart two versions made within one tick.
#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::fs {

struct Version {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime {};
  struct timespec ctime {};
  std::uint64_t digest = 0;  // of the whole content

  // The identity of what `st` describes, with the digest of its bytes.
  static Version of(const struct stat& st, std::string_view bytes);
  // Same device, inode, size, modification and change times.
  bool same_file_state(const struct stat& st) const;
  std::uint64_t mtime_ms() const;
};

std::uint64_t digest_of(std::string_view bytes);

// Remembers the version of `path` (the text the caller used).
void remember_version(const std::string& path, const Version& v);
std::optional<Version> known_version(const std::string& path);
void forget_version(const std::string& path);

}  // namespace tarnel::fs
