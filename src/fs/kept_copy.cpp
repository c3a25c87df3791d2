#include "fs/kept_copy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "platform/folders.hpp"

namespace tarnel::fs {

namespace {

constexpr const char* kKeptFolder = "copies-gardees";
constexpr std::size_t kKeptRandomLetters = 10;
constexpr std::size_t kKeptNameLetters = 80;
// Entries of any kind read from the store before it counts as full.
constexpr std::size_t kMaxKeptEntriesRead = 4 * kMaxKeptCopies;

std::string store_full_text() {
  return "La réserve des anciens contenus « " + kept_copies_dir().string() +
         " » est pleine : l'ancien contenu ne peut pas y être gardé.";
}

std::string kept_copy_name(std::string_view remote_name) {
  static const char* kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kKeptRandomLetters];
  if (::getentropy(raw, sizeof raw) != 0) throw_os_error(errno);
  std::string name;
  for (unsigned char c : raw) name += kLetters[c % 36];
  name += '-';
  std::size_t kept = 0;
  for (char c : remote_name) {
    if (kept == kKeptNameLetters) break;
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '-' || c == '_';
    name += plain ? c : '_';
    ++kept;
  }
  return name;
}

// The store, made private when missing; an existing one must be a folder of
// this user's (never a link), and is narrowed when someone widened it.
UniqueFd open_store() {
  const auto dir = kept_copies_dir();
  if (int err = folders::make_data_dir()) throw_os_error(err);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) throw_os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw_os_error(errno);
  if (st.st_uid != ::geteuid()) {
    throw CommandError("La réserve des anciens contenus « " + dir.string() + " » appartient à un autre utilisateur.");
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) throw_os_error(errno);
  return fd;
}

// The store's lock, held while the store is counted and while a copy is
// written: copies written at once, by this process or another, then never
// hold more together than the bound (each would otherwise be given the
// whole room left).
class StoreLock {
 public:
  explicit StoreLock(int store) : store_(store) {
    while (::flock(store_, LOCK_EX) != 0) {
      if (errno != EINTR) throw_os_error(errno);
    }
  }
  ~StoreLock() { ::flock(store_, LOCK_UN); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int store_;
};

// What the store holds: its copies and their bytes. Not `counted` when it
// holds too many entries to count within bounds; the count stops early
// once the bytes reach their bound, or the copies theirs when
// `to_copy_bound` (a new copy is then refused whatever the bytes).
struct StoreUse {
  std::uint64_t bytes = 0;
  std::size_t copies = 0;
  bool counted = true;
  bool full() const { return !counted || copies >= kMaxKeptCopies || bytes >= kMaxKeptBytes; }
};

StoreUse store_use(int store, bool to_copy_bound) {
  const int dup = ::fcntl(store, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) throw_os_error(errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int err = errno;
    ::close(dup);
    throw_os_error(err);
  }
  // The duplicate shares its position with the store's descriptor, which
  // an earlier count left at the end.
  ::rewinddir(d);
  StoreUse use;
  std::size_t read = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++read > kMaxKeptEntriesRead) {
      use.counted = false;
      break;
    }
    struct stat st {};
    if (::fstatat(store, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    use.bytes += static_cast<std::uint64_t>(st.st_size);
    ++use.copies;
    if ((to_copy_bound && use.copies >= kMaxKeptCopies) || use.bytes >= kMaxKeptBytes) break;
  }
  ::closedir(d);
  return use;
}

}  // namespace

std::filesystem::path kept_copies_dir() { return folders::data_dir() / kKeptFolder; }

KeptCopy::KeptCopy(std::string_view remote_name) {
  store_ = open_store();
  const StoreLock lock(store_.get());
  if (store_use(store_.get(), true).full()) throw CommandError(store_full_text());
  for (int attempt = 0;; ++attempt) {
    const std::string name = kept_copy_name(remote_name);
    fd_.reset(::openat(store_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd_) {
      if (errno == EEXIST && attempt < 8) continue;
      throw_os_error(errno);
    }
    path_ = (kept_copies_dir() / name).string();
    break;
  }
  if (::flock(fd_.get(), LOCK_EX) != 0) {
    const int err = errno;
    drop();
    throw_os_error(err);
  }
}

KeptCopy::~KeptCopy() {
  if (open_) drop();
}

void KeptCopy::write(std::string_view bytes) {
  if (bytes.empty()) return;
  // Counted again at each write, this copy included: what other copies
  // took meanwhile is no longer room.
  const StoreLock lock(store_.get());
  const auto use = store_use(store_.get(), false);
  if (!use.counted || use.bytes > kMaxKeptBytes || bytes.size() > kMaxKeptBytes - use.bytes) {
    throw CommandError(store_full_text());
  }
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(fd_.get(), bytes.data(), bytes.size(), static_cast<off_t>(size_));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    size_ += static_cast<std::uint64_t>(n);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void KeptCopy::flush() {
  if (::fsync(fd_.get()) != 0) throw_os_error(errno);
}

std::size_t KeptCopy::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(fd_.get(), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) throw_os_error(errno);
  }
}

void KeptCopy::drop() {
  if (!open_) return;
  open_ = false;
  // Removed while still held: no one takes a name that is about to go.
  ::unlink(path_.c_str());
  fd_.reset();
}

std::string KeptCopy::keep() {
  open_ = false;
  fd_.reset();
  return path_;
}

}  // namespace tarnel::fs
