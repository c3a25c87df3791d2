#include "ftp/transfer_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "fs/staged_file.hpp"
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
    std::optional<std::uint64_t> size;
    try {
      size = size_of_reply(c.command("SIZE " + path));
    } catch (const std::exception&) {
      // A server that gives no size: the file is copied all the same.
    }
    items.push_back({path, "", size.value_or(0), false, size.has_value()});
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
        // A listing line without a size gives 0: no size is known then.
        items.push_back({child, "", e.size, false, e.size != 0});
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
// reply's. `refused`, when given, tells that the server refused the command
// itself with a permanent error (5xx) before any data moved.
template <class Copy>
void over_data(Connection& c, const std::string& line, TransferControl& control, Copy&& copy,
               bool* refused = nullptr) {
  std::unique_ptr<DataStream> data;
  try {
    data = c.open_data(line);
  } catch (const ClientError& e) {
    if (refused && e.kind() == ErrorKind::InvalidResponse && e.code() >= 500 && !c.broken()) *refused = true;
    throw CommandError(transfer_error_text(e, control));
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

// Sends one command and answers its reply; a broken connection throws.
Reply command_text(Connection& c, const std::string& line) {
  try {
    return c.command(line);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// Removes a temporary file of ours; its outcome is ignored.
void remove_staged(Connection& c, const std::string& path) {
  try {
    c.command("DELE " + path);
  } catch (const std::exception&) {
  }
}

// RNFR and RNTO; a server that does not rename over an existing file gets
// that file removed first, then the rename again. Throws the refusal.
void rename_over(Connection& c, const std::string& from, const std::string& to) {
  for (int attempt = 0;; ++attempt) {
    Reply r = command_text(c, "RNFR " + from);
    if (r.code != 350) throw CommandError(unexpected_reply(r).what());
    r = command_text(c, "RNTO " + to);
    if (r.code == 250 || r.code == 200) return;
    if (attempt == 1 || r.code < 500) throw CommandError(unexpected_reply(r).what());
    Reply d = command_text(c, "DELE " + to);
    if (d.code != 250 && d.code != 200) throw CommandError(unexpected_reply(r).what());
  }
}

// The temporary name of an upload, in the destination's folder.
std::string staged_remote(const std::string& remote) {
  auto slash = remote.rfind('/');
  return (slash == std::string::npos ? std::string() : remote.substr(0, slash + 1)) + fs::staged_name();
}

}  // namespace

void ftp_upload_file(Connection& c, const std::string& local, const std::string& remote, TransferControl& control) {
  Fd in;
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw_os_error(errno);
  auto send_file = [&](DataStream& data) {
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
  };
  // The copy goes to a temporary name beside the destination and is renamed
  // over it once whole; a failure removes only that temporary file.
  const std::string temp = staged_remote(remote);
  bool refused = false;
  try {
    over_data(c, "STOR " + temp, control, send_file, &refused);
  } catch (const CommandError&) {
    if (!refused) {
      remove_staged(c, temp);
      throw;
    }
    // A folder that takes no new name: the file is written in place, and a
    // failure leaves it (it may be the file that was there before).
    over_data(c, "STOR " + remote, control, send_file);
    return;
  }
  try {
    rename_over(c, temp, remote);
  } catch (...) {
    remove_staged(c, temp);
    throw;
  }
}

namespace {

void download_into(Connection& c, const std::string& remote, fs::StagedFile& staged, TransferControl& control,
                   std::optional<std::uint64_t> announced_size) {
  const AnnouncedSize announced{announced_size};
  const std::uint64_t limit = announced.read_limit();
  std::uint64_t got = 0;
  bool past = false;
  try {
    over_data(c, "RETR " + remote, control, [&](DataStream& data) {
      // The reads (each as large as the data connection gives at once: one
      // TLS record, or what the socket holds) fill a buffer that goes to the
      // file in writes of kTransferBuffer bytes: a write for each read cost
      // as many system calls as the reads themselves.
      std::vector<char> buf(kTransferBuffer);
      std::size_t fill = 0;
      for (;;) {
        if (control.cancel.load()) cancelled();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - fill, limit - got));
        if (want == 0) {
          past = true;
          break;
        }
        std::size_t n = data.read(buf.data() + fill, want);
        if (n == 0) break;
        control.done.fetch_add(n);
        got += n;
        fill += n;
        if (fill == buf.size()) {
          staged.write(std::string_view(buf.data(), fill));
          fill = 0;
        }
      }
      staged.write(std::string_view(buf.data(), fill));
    });
  } catch (const CommandError&) {
    // The server's reply to a transfer cut short says less than the cut.
    if (!past || control.cancel.load()) throw;
  }
  if (past) announced.check(got, std::nullopt);
  if (announced.in_doubt(got)) {
    std::optional<std::uint64_t> fresh;
    try {
      fresh = size_of_reply(c.command("SIZE " + remote));
    } catch (const std::exception&) {
    }
    announced.check(got, fresh);
  }
}

}  // namespace

void ftp_download_file(Connection& c, const std::string& remote, const std::string& local,
                       TransferControl& control, std::optional<std::uint64_t> announced_size) {
  // The copy fills a temporary file beside the destination, renamed over it
  // once whole: until then an earlier file there stays as it was.
  fs::StagedFile staged(local);
  try {
    download_into(c, remote, staged, control, announced_size);
  } catch (...) {
    staged.abandon();
    throw;
  }
  staged.commit();
}

}  // namespace tarnel::ftp
