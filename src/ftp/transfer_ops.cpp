#include "ftp/transfer_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "ftp/listing.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"

namespace tarnel::ftp {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void cancelled() { throw CommandError(kTransferCancelled); }

// The local file of an upload behind a 256 KiB buffer; every read hands out
// at most what was asked and counts it before it is sent.
class CountingFileReader {
 public:
  CountingFileReader(int fd, TransferControl& control) : fd_(fd), control_(control), buf_(kTransferBuffer) {}
  std::size_t read(char* out, std::size_t n) {
    if (control_.cancel.load()) cancelled();
    if (pos_ == len_) {
      pos_ = len_ = 0;
      for (;;) {
        auto got = ::read(fd_, buf_.data(), buf_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw_os_error(errno);
        len_ = static_cast<std::size_t>(got);
        break;
      }
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::copy_n(buf_.data() + pos_, take, out);
    pos_ += take;
    control_.done.fetch_add(take);
    return take;
  }

 private:
  int fd_;
  TransferControl& control_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
};

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    auto w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
}

}  // namespace

std::string transfer_error_text(const std::exception& e, const TransferControl& control) {
  if (control.cancel.load()) return kTransferCancelled;
  return e.what();
}

std::unique_ptr<Connection> ftp_open_transfer_connection(Ftps& ftps, std::uint32_t conn) {
  auto session = ftp_session(ftps, conn);
  FtpSettings copy;
  {
    std::lock_guard lock(session->mutex);
    copy = clone_ftp_settings(session->settings);
  }
  try {
    return ftp_open(copy);
  } catch (const FtpError& e) {
    throw CommandError(ftp_error_text(e));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

std::vector<TransferItem> ftp_walk_remote(Connection& c, const std::string& path, bool is_dir,
                                          const TransferControl& control) {
  std::vector<TransferItem> items;
  if (!is_dir) {
    std::uint64_t size = 0;
    try {
      size = size_of_reply(c.command("SIZE " + path)).value_or(0);
    } catch (const std::exception&) {
      // A server that gives no size: the file is copied all the same.
    }
    items.push_back({path, "", size, false});
    return items;
  }
  items.push_back({path, "", 0, true});
  TreeWalk walk([&] { return control.cancel.load(); }, kTransferCancelled);
  try {
    // The chosen folder is walked even when it is itself a link; the links
    // inside it are not, and neither are the folders above it.
    walk.start(c, path);
  } catch (const std::exception& e) {
    throw CommandError(transfer_error_text(e, control));
  }
  std::vector<std::pair<std::string, std::size_t>> stack = {{path, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::vector<FtpListEntry> entries;
    try {
      entries = walk.list(c, dir);
    } catch (const std::exception& e) {
      throw CommandError(transfer_error_text(e, control));
    }
    for (const auto& e : entries) {
      if (e.name == "." || e.name == ".." || e.name == ".DS_Store" || walk.is_link(e)) continue;
      std::string child = join_remote(dir, e.name);
      if (e.kind == FtpEntryKind::Folder) {
        // Nothing is copied before the walk ends: a tree too deep is refused whole.
        walk.enter(e, depth);
        stack.emplace_back(child, depth + 1);
        items.push_back({child, "", 0, true});
      } else {
        items.push_back({child, "", e.size, false});
      }
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const TransferItem& a, const TransferItem& b) { return a.source < b.source; });
  return items;
}

void ftp_mkdir_transfer(Connection& c, const std::string& path) {
  try {
    c.command("MKD " + path);
  } catch (const std::exception&) {
    // An existing folder, a refusal or a broken connection: the uploads
    // that follow tell.
  }
}

namespace {

// Runs one transfer command on a new data connection. Whatever the copy
// gives, the data connection is closed first and the server's reply to the
// command read after: a cancelled upload has then really ended on the server
// before anything else (DELE) is sent. The copy's own failure wins over the
// reply's.
template <class Copy>
void over_data(Connection& c, const std::string& line, TransferControl& control, Copy&& copy) {
  std::unique_ptr<DataStream> data;
  try {
    data = c.open_data(line);
  } catch (const std::exception& e) {
    throw CommandError(transfer_error_text(e, control));
  }
  std::optional<std::string> failure;
  try {
    copy(*data);
  } catch (const std::exception& e) {
    failure = transfer_error_text(e, control);
  }
  data.reset();
  try {
    c.complete_transfer();
  } catch (const std::exception& e) {
    if (!failure) failure = transfer_error_text(e, control);
  }
  if (failure) throw CommandError(*failure);
}

}  // namespace

void ftp_upload_file(Connection& c, const std::string& local, const std::string& remote, TransferControl& control) {
  Fd in;
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw_os_error(errno);
  over_data(c, "STOR " + remote, control, [&](DataStream& data) {
    CountingFileReader reader(in.fd, control);
    // The reads of at most 8192 bytes (each counted, the cancel flag read
    // before each) go out in writes of up to kTransferSend bytes: one TLS
    // record and one system call per 8 KiB would cost a fifth of the speed.
    std::string out;
    out.reserve(kTransferSend);
    char chunk[kTransferRead];
    for (;;) {
      std::size_t n = reader.read(chunk, sizeof chunk);
      if (n == 0) break;
      out.append(chunk, n);
      if (out.size() + kTransferRead > kTransferSend) {
        data.write(out);
        out.clear();
      }
    }
    if (!out.empty()) data.write(out);
    data.finish_upload();
  });
}

void ftp_download_file(Connection& c, const std::string& remote, const std::string& local,
                       TransferControl& control) {
  Fd out;
  out.fd = ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out.fd < 0) throw_os_error(errno);
  over_data(c, "RETR " + remote, control, [&](DataStream& data) {
    char chunk[kTransferRead];
    for (;;) {
      if (control.cancel.load()) cancelled();
      std::size_t n = data.read(chunk, sizeof chunk);
      if (n == 0) break;
      control.done.fetch_add(n);
      write_all(out.fd, chunk, n);
    }
  });
}

}  // namespace tarnel::ftp
