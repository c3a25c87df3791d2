/*
 * Keeps the old bytes of a server file that is about to be rewritten in place, and copies one
 * server file into a new one. Requests are pipelined: several are sent, then waited for in order,
 * and on a failure the ones still pending are abandoned and open handles closed unwaited. An
 * SftpError with a negative status is a failed connection and is always rethrown; a non-negative
 * one is a server refusal, met by a fallback or ignored where shown. take makes either a
 * server-side aside file or a local fs::KeptCopy, and put_back copies from whichever exists into
 * the truncated file before drop removes it.
 */
#include "sftp/kept_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"

namespace tarnel::sftp {

namespace {

using Pending = std::shared_ptr<SftpClient::Pending>;

// Every byte of the open file `from` copied into the open file `to`, on the
// server ("copy-data": a length of 0 copies to the end of the file).
Pending send_copy_data(SftpClient& c, const std::string& from, const std::string& to) {
  // Body: read handle, read offset 0, length 0, write handle, write offset 0.
  std::string body;
  put_str(body, "copy-data");
  put_str(body, from);
  put_u64(body, 0);
  put_u64(body, 0);
  put_str(body, to);
  put_u64(body, 0);
  return c.send(FXP_EXTENDED, body);
}

// Waits for each of `pending` (the empty ones skipped); the first failure is
// thrown once all were answered or abandoned.
void wait_all(SftpClient& c, std::initializer_list<Pending*> pending) {
  std::exception_ptr first;
  for (auto* p : pending) {
    if (!*p) continue;
    // After the first failure, later requests are abandoned unwaited: if copied fails, closed is
    // abandoned and copied's error is thrown.
    if (first) {
      c.abandon(*p);
      continue;
    }
    try {
      SftpClient::expect_ok(c.wait(*p));
    } catch (...) {
      first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// The last name of a remote path.
std::string last_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Opens `path` with `flags` (and `mode` at its creation); a refusal answers
// nothing, a failed connection is thrown.
std::optional<std::string> try_open(SftpClient& c, const Pending& p) {
  // Waits on an OPEN already sent; a negative status is rethrown, and a refusal gives no handle.
  try {
    return SftpClient::expect_handle(c.wait(p));
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
    return std::nullopt;
  }
}

}  // namespace

std::shared_ptr<KeptCopy> KeptCopy::take(SftpClient& c, const std::string& path) {
  auto out = std::make_shared<KeptCopy>();
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  // The read open and the aside open are both sent before either is waited for, so their round
  // trips overlap.
  Pending reading = c.send(FXP_OPEN, open_body(path, FXF_READ, std::nullopt));
  Pending aside;
  std::string aside_name;
  if (c.has_copy_data()) {
    aside_name = folder + fs::aside_name();
    aside = c.send(FXP_OPEN, open_body(aside_name, FXF_WRITE | FXF_CREAT | FXF_EXCL, 0600u));
  }
  std::string from;
  try {
    from = SftpClient::expect_handle(c.wait(reading));
  } catch (const SftpError& e) {
    if (aside) c.abandon(aside);
    if (e.status < 0) throw;
    // An aside file made meanwhile goes.
    if (aside) c.abandon(c.send(FXP_REMOVE, path_body(aside_name)));
    throw CommandError(e.what());
  }
  std::optional<std::string> to;
  // A refused aside open, such as a folder that takes no new file, leaves to empty and falls
  // through to the local copy.
  if (aside) to = try_open(c, aside);
  if (to) {
    Pending copied = send_copy_data(c, from, *to);
    Pending closed = c.send(FXP_CLOSE, path_body(*to));
    try {
      // The aside file's close is waited for too, so a failed close counts as a failed copy; the
      // read handle is closed unwaited.
      wait_all(c, {&copied, &closed});
      c.close_nowait(from);
      out->remote_ = aside_name;
      return out;
    } catch (const SftpError& e) {
      if (e.status < 0) throw;
      // Refused: the copy is made here instead.
      c.abandon(c.send(FXP_REMOVE, path_body(aside_name)));
    }
  }
  try {
    out->local_ = std::make_unique<fs::KeptCopy>(last_name(path));
    auto& kept = *out->local_;
    c.read_stream(from, 0, UINT64_MAX, [&](const char* p, std::size_t n) {
      kept.write(std::string_view(p, n));
      return true;
    });
    kept.flush();
  } catch (...) {
    c.close_nowait(from);
    throw;
  }
  c.close_nowait(from);
  return out;
}

void KeptCopy::put_back(SftpClient& c, const std::string& path, std::optional<std::uint32_t> atime,
                        std::optional<std::uint32_t> mtime) {
  // This open truncates the target; the copy's read open is sent right after, so both run
  // together.
  Pending writing = c.send(FXP_OPEN, open_body(path, FXF_WRITE | FXF_CREAT | FXF_TRUNC, std::nullopt));
  Pending reading;
  if (!remote_.empty()) reading = c.send(FXP_OPEN, open_body(remote_, FXF_READ, std::nullopt));
  std::string to;
  try {
    to = SftpClient::expect_handle(c.wait(writing));
  } catch (...) {
    if (reading) c.abandon(reading);
    throw;
  }
  // The old times go back too, where the server allows it (a refusal
  // leaves the bytes back all the same).
  auto set_times = [&]() -> Pending {
    // Runs only when both times are known; 0x8 is the SFTP access and modification time flag,
    // followed by atime, then mtime.
    if (!atime || !mtime) return nullptr;
    std::string body = path_body(to);
    put_u32(body, 0x8);  // times
    put_u32(body, *atime);
    put_u32(body, *mtime);
    return c.send(FXP_FSETSTAT, body);
  };
  auto times_refusal_ignored = [&](const Pending& p) {
    if (!p) return;
    try {
      SftpClient::expect_ok(c.wait(p));
    } catch (const SftpError& e) {
      if (e.status < 0) throw;
    }
  };
  if (reading) {
    std::string from;
    try {
      from = SftpClient::expect_handle(c.wait(reading));
    } catch (...) {
      c.close_nowait(to);
      throw;
    }
    // The copy, the times and both closes are sent before any wait, the times request after the
    // copy. The source's close is never waited for, only abandoned.
    Pending copied = send_copy_data(c, from, to);
    Pending timed = set_times();
    Pending closed = c.send(FXP_CLOSE, path_body(to));
    Pending closed_from = c.send(FXP_CLOSE, path_body(from));
    try {
      // std::exchange clears each pending as it is waited for, so the catch abandons only those
      // still outstanding.
      SftpClient::expect_ok(c.wait(std::exchange(copied, nullptr)));
      times_refusal_ignored(std::exchange(timed, nullptr));
      SftpClient::expect_ok(c.wait(std::exchange(closed, nullptr)));
    } catch (...) {
      for (auto* p : {&copied, &timed, &closed}) {
        if (*p) c.abandon(*p);
      }
      c.abandon(closed_from);
      throw;
    }
    c.abandon(closed_from);
  } else {
    fs::UniqueFd own;
    int fd = -1;
    // A held copy is read through its descriptor. A kept one is reopened by path, without
    // following a link, and own closes it at scope end.
    if (local_) {
      fd = local_->fd();
    } else {
      own.reset(::open(kept_local_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!own) throw_os_error(errno);
      fd = own.get();
    }
    try {
      FileWriter w(c, to);
      std::string buf(256 * 1024, '\0');
      for (std::uint64_t at = 0;;) {
        // Reads 256 KiB at a time from an explicit offset; EINTR retries the same offset, and a
        // zero read ends the loop.
        const auto n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(at));
        if (n < 0) {
          if (errno == EINTR) continue;
          throw_os_error(errno);
        }
        if (n == 0) break;
        w.write(buf.data(), static_cast<std::size_t>(n));
        at += static_cast<std::uint64_t>(n);
      }
      w.finish();
      times_refusal_ignored(set_times());
    } catch (...) {
      c.close_nowait(to);
      throw;
    }
    // This close is waited for, so a failed final close throws and leaves the copy in place.
    c.close(to);
  }
  drop(c);
}

void KeptCopy::drop(SftpClient& c) {
  if (local_) {
    local_->drop();
    local_.reset();
  }
  if (!kept_local_.empty()) {
    ::unlink(kept_local_.c_str());
    kept_local_.clear();
  }
  if (!remote_.empty()) {
    try {
      c.remove(remote_);
    } catch (const SftpError& e) {
      // A refusal still clears remote_, so the aside file is not tried again.
      if (e.status < 0) throw;
    }
    remote_.clear();
  }
}

std::string KeptCopy::keep() {
  if (local_) {
    kept_local_ = local_->keep();
    local_.reset();
  }
  // After keep, local_ is null, so a later put_back reopens the file at kept_local_.
  return remote_.empty() ? kept_local_ : remote_;
}

void copy_into_new_file(SftpClient& c, const std::string& from, const std::string& to, const FileLook& look) {
  Pending reading = c.send(FXP_OPEN, open_body(from, FXF_READ));
  Pending writing = c.send(FXP_OPEN, open_body(to, FXF_WRITE | FXF_CREAT | FXF_EXCL, 0600u));
  std::string in, out;
  // Each exchange nulls its pending once it is waited for: a failed read open leaves writing to
  // abandon, and a failed write open leaves in to close.
  try {
    in = SftpClient::expect_handle(c.wait(std::exchange(reading, nullptr)));
    out = SftpClient::expect_handle(c.wait(std::exchange(writing, nullptr)));
  } catch (...) {
    if (writing) c.abandon(writing);
    if (!in.empty()) c.close_nowait(in);
    throw;
  }
  try {
    if (c.has_copy_data()) {
      SftpClient::expect_ok(c.wait(send_copy_data(c, in, out)));
    } else {
      FileWriter w(c, out);
      c.read_stream(in, 0, UINT64_MAX, [&](const char* p, std::size_t n) {
        w.write(p, n);
        return true;
      });
      w.finish();
    }
    if (look.uid && look.gid) {
      std::string body = path_body(out);
      // Owner and group are set only when both are known; 0x2 is the SFTP uid and gid flag, and a
      // refusal is ignored.
      put_u32(body, 0x2);  // owner and group
      put_u32(body, *look.uid);
      put_u32(body, *look.gid);
      try {
        SftpClient::expect_ok(c.wait(c.send(FXP_FSETSTAT, body)));
      } catch (const SftpError& e) {
        if (e.status < 0) throw;
      }
    }
    std::string body = path_body(out);
    // The flags combine permissions (0x4) and times (0x8). Bits and both times give 0xC, followed
    // by the bits, atime and mtime; bits alone give 0x4; neither skips the request. Permissions
    // are set after the bytes are in, so the file stays 0600 while it is written.
    put_u32(body, (look.bits ? 0x4u : 0u) | (look.atime && look.mtime ? 0x8u : 0u));
    if (look.bits) put_u32(body, *look.bits);
    if (look.atime && look.mtime) {
      put_u32(body, *look.atime);
      put_u32(body, *look.mtime);
    }
    if (look.bits || (look.atime && look.mtime)) SftpClient::expect_ok(c.wait(c.send(FXP_FSETSTAT, body)));
  } catch (...) {
    c.close_nowait(in);
    c.close_nowait(out);
    throw;
  }
  c.close_nowait(in);
  c.close(out);
}

}  // namespace tarnel::sftp
