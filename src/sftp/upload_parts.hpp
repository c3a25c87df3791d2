#pragma once
// What the steps of an SFTP upload share between their files: the bytes of
// an upload and how they are sent (upload_sending.cpp), and the requests
// and the settling of what a dropped connection left (upload_settle.cpp).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/os_error.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel::sftp {

// The bytes one upload has added to the transfer's progress.
struct UploadCount {
  TransferControl& control;
  std::uint64_t* counted;
  std::uint64_t mine = 0;

  void add(std::uint64_t n) {
    control.done.fetch_add(n);
    if (counted) *counted += n;
    mine += n;
  }
  // A copy that starts again from its first byte.
  void take_back() {
    control.done.fetch_sub(mine);
    if (counted) *counted -= mine;
    mine = 0;
  }
};

// The bytes of an upload: a local file, read in steps into a buffer of its
// own, or bytes in memory (a save), handed out in steps as they stand.
class UploadSource {
 public:
  explicit UploadSource(int fd) : fd_(fd) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
      size_ = static_cast<std::uint64_t>(st.st_size);
      regular_ = S_ISREG(st.st_mode);
    }
  }
  explicit UploadSource(std::string_view bytes) : bytes_(bytes), size_(bytes.size()), regular_(true) {}

  // The size the source had at the start (a file may grow).
  std::uint64_t size() const { return size_; }

  // The next step of the bytes, empty at their end. A step of a file holds
  // what one read gave (the buffer of a small regular file holds it and the
  // end of file after it, and grows to a whole step if the file grew).
  std::string_view next() {
    started_ = true;
    if (fd_ < 0) {
      const std::size_t take = std::min(kCopyChunk, bytes_.size() - pos_);
      auto out = bytes_.substr(pos_, take);
      pos_ += take;
      return out;
    }
    if (!buf_) {
      buf_size_ = regular_ ? static_cast<std::size_t>(std::min<std::uint64_t>(kCopyChunk, size_ + 1)) : kCopyChunk;
      buf_.reset(new char[buf_size_]);
    } else if (last_ == buf_size_ && buf_size_ < kCopyChunk) {
      buf_size_ = kCopyChunk;
      buf_.reset(new char[buf_size_]);
    }
    std::size_t got = 0;
    while (got < buf_size_) {
      auto n = ::read(fd_, buf_.get() + got, buf_size_ - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    last_ = got;
    return {buf_.get(), got};
  }

  // Back to the first byte; false for a source that cannot go back (a pipe)
  // once a step was taken from it.
  bool rewind() {
    if (!started_) return true;
    if (fd_ < 0) {
      pos_ = 0;
      return true;
    }
    return regular_ && ::lseek(fd_, 0, SEEK_SET) == 0;
  }
  bool can_rewind() const { return fd_ < 0 || regular_; }

 private:
  int fd_ = -1;
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::uint64_t size_ = 0;
  bool regular_ = false;
  bool started_ = false;  // a step was handed out
  std::unique_ptr<char[]> buf_;
  std::size_t buf_size_ = 0, last_ = 0;
};

// Sends the source, from where it stands, into the open remote file `h` (at
// `target`) from offset 0, then closes it. `at_start`, run before the first
// write, and `at_end`, once every byte went out, may send requests of their
// own on the handle ahead of the writes or of the CLOSE. On failure the
// handle is closed without waiting.
void send_file(SftpClient& c, UploadSource& source, const std::string& target, const std::string& h,
               TransferControl& control, UploadCount& count, const std::function<void()>& at_start = {},
               const std::function<void()>& at_end = {});

// Sends the CLOSE of a handle.
std::shared_ptr<SftpClient::Pending> send_close(SftpClient& c, const std::string& handle);

// A refusal by the server (a status), as opposed to a connection that failed.
bool refused(const std::exception& e);
// Whether `path` exists, a link whatever it names.
bool lexists(SftpClient& c, const std::string& path);
// Removes a file of ours, a refusal ignored.
void remove_quietly(SftpClient& c, const std::string& path);
// Removes a temporary file of an upload that failed; one that cannot be
// removed on this connection (it dropped) is left to the end of the transfer.
void remove_staged(SftpClient& c, const std::string& temp, StagedUploads& uploads);

enum class Settled { InPlace, NotMade, Kept };

// What a replacement that a dropped connection interrupted left, seen on a
// live connection: the new content in place (a set-aside old file then
// goes), or put in place (its temporary file still there, the destination
// gone), or not (the old file, when it was set aside, goes back). `text`
// receives the error of a replacement that cannot be made.
Settled settle(SftpClient& c, const StagedUploads::Leftover& left, const std::string& why, std::string& text);

}  // namespace tarnel::sftp
