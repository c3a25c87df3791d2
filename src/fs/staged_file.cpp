#include "fs/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "lib/command.hpp"
#include "lib/os_error.hpp"

namespace tarnel::fs {

namespace {

constexpr const char* kStagedPrefix = ".tarnel-";
constexpr const char* kStagedSuffix = ".part";
constexpr const char* kAsideSuffix = ".old";
constexpr std::size_t kRandomLetters = 10;

std::string random_name(const char* prefix, const char* suffix) {
  static const char* kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kRandomLetters];
  if (::getentropy(raw, sizeof raw) != 0) throw_os_error(errno);
  std::string name = prefix;
  for (unsigned char c : raw) name += kLetters[c % 36];
  return name + suffix;
}

// Whether `name` is `prefix`, ten letters and digits as random_name makes
// them, then `suffix`.
bool is_random_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (name.size() != prefix.size() + kRandomLetters + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  for (char c : name.substr(prefix.size(), kRandomLetters)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

std::string staged_name() { return random_name(kStagedPrefix, kStagedSuffix); }

bool is_staged_name(std::string_view name) { return is_random_name(name, kStagedPrefix, kStagedSuffix); }

std::string aside_name() { return random_name(kStagedPrefix, kAsideSuffix); }

bool is_aside_name(std::string_view name) { return is_random_name(name, kStagedPrefix, kAsideSuffix); }

UniqueFd create_temp(const std::string& dir, mode_t mode, std::string& temp, const char* prefix,
                     const char* suffix) {
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(prefix, suffix);
    temp = dir.empty() ? name : (dir.back() == '/' ? dir + name : dir + "/" + name);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd || errno != EEXIST || attempt == 8) {
      if (!fd) throw_os_error(errno);
      return fd;
    }
  }
}

StagedFile::StagedFile(std::filesystem::path destination) : destination_(std::move(destination)) {
  struct stat old {};
  // The replaced file's permission bits carry over; a link or a folder at
  // the destination is replaced by the rename (or refuses it), never written
  // through.
  if (::lstat(destination_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    replaces_ = true;
    old_mode_ = old.st_mode & 07777;
  }
  const std::string dir = destination_.has_parent_path() ? destination_.parent_path().string() : std::string(".");
  // Private while it fills when it replaces a file whose bits it takes later.
  fd_ = create_temp(dir, replaces_ ? 0600 : 0666, temp_, kStagedPrefix, kStagedSuffix);
}

StagedFile::~StagedFile() {
  if (!done_) {
    fd_.reset();
    ::unlink(temp_.c_str());
  }
}

void StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StagedFile::restart() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0) throw_os_error(errno);
}

void StagedFile::commit(bool flush) {
  if (replaces_ && ::fchmod(fd_.get(), old_mode_) != 0) throw_os_error(errno);
  if (flush && ::fsync(fd_.get()) != 0) throw_os_error(errno);
  if (fd_.close() != 0) throw_os_error(errno);
  if (::rename(temp_.c_str(), destination_.c_str()) != 0) throw_os_error(errno);
  done_ = true;
}

}  // namespace tarnel::fs
