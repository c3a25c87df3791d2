#pragma once
// Small POSIX helpers of the local file service.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

namespace tarnel::fs {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and returns 0, or -1 with errno set.
  int close() {
    int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
  }

 private:
  int fd_ = -1;
};

// Milliseconds since 1970 of a modification time; throws CommandError for a
// time before 1970.
std::uint64_t stat_mtime_ms(const struct stat& st);

inline constexpr const char* kSpecialFileText =
    "Fichier spécial (périphérique, tube ou socket) : lecture refusée.";

// Opens for reading without waiting (a named pipe without a writer, a
// terminal); throws the system's error text on failure, kSpecialFileText for
// a socket.
UniqueFd open_for_reading(const std::string& path);

inline constexpr const char* kInexactNameText =
    "Nom de fichier illisible (pas en UTF-8) : action refusée.";

// Checks a path before any use: a NUL in it throws "Chemin invalide". A path
// whose text holds U+FFFD may stand for a name that is not UTF-8, as a
// listing shows it: throws kInexactNameText when one of its components
// matches such a name in its folder, so that no action reaches another file
// (the one really named with U+FFFD, or none).
void check_exact_names(const std::string& path);

// An open file with its information, read from the descriptor.
struct OpenFile {
  UniqueFd fd;
  struct stat st;
};

// A regular file that an answer hands over in pieces, from its start, rather
// than as bytes in memory; shared so that the answer can be copied between
// threads. `size` is what the answer announces.
struct FileBody {
  std::shared_ptr<UniqueFd> fd;
  std::uint64_t size = 0;
};

inline FileBody file_body(OpenFile&& f) {
  return FileBody{std::make_shared<UniqueFd>(std::move(f.fd)), static_cast<std::uint64_t>(f.st.st_size)};
}

// Opens a regular file for reading. A folder fails with the system's text;
// devices, pipes and sockets with kSpecialFileText, before any byte is read.
OpenFile open_regular(const std::string& path);

// The whole of an open regular file when its size is at most `limit` (known
// before reading, checked again after); throws `too_big` otherwise.
std::string read_whole(OpenFile& f, std::uint64_t limit, const char* too_big);

// Reads from `fd` at `offset` until `max` bytes or the end of the file;
// interrupted reads are repeated. Throws the system's error text.
std::string read_up_to(int fd, std::uint64_t offset, std::uint64_t max);

// Writes every byte; throws the system's error text.
void write_all(int fd, const std::string& bytes);

}  // namespace tarnel::fs
