#include "sftp/transfer_steps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "fs/staged_file.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::sftp {

void check_cancel(const TransferControl& control) {
  if (control.cancel.load()) throw CommandError(kTransferCancelled);
}

namespace {

using LinkRef = const std::shared_ptr<SftpLink>&;

struct WalkEntry {
  std::string path;
  bool is_dir;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mode;
};

// The permission bits of a server's attributes; none when it gave none.
std::optional<std::uint32_t> permission_bits(const Attrs& attrs) {
  if (!attrs.permissions) return std::nullopt;
  return *attrs.permissions & 0777u;
}

std::vector<WalkEntry> list_for_walk(SftpClient& c, const std::string& dir) {
  std::vector<WalkEntry> out;
  for (const auto& it : c.read_dir(dir)) {
    if (it.name == ".DS_Store" || !usable_name(it.name) || it.attrs.is_link()) continue;
    out.push_back({remote_child(dir, it.name), it.attrs.is_dir(), it.attrs.size, permission_bits(it.attrs)});
  }
  return out;
}

}  // namespace

std::uint64_t sftp_stat(App& app, Sftps& s, std::uint32_t conn, const std::string& path) {
  return with_sftp_session(app, s, conn, [&](LinkRef l) { return stat_size(*l->sftp, path); });
}

std::vector<TransferItem> sftp_walk(App& app, Sftps& s, std::uint32_t conn, const std::string& path, bool is_dir,
                                    const std::atomic<bool>* cancel) {
  std::vector<TransferItem> items;
  if (!is_dir) {
    auto attrs = with_sftp_session(app, s, conn, [&](LinkRef l) { return l->sftp->stat(path); });
    items.push_back({path, "", attrs.size.value_or(0), false, attrs.size.has_value(), permission_bits(attrs)});
    return items;
  }
  items.push_back({path, "", 0, true});
  const std::size_t max_depth = limits().max_depth;
  std::vector<std::pair<std::string, std::size_t>> stack = {{path, 0}};
  // Each listing waits for the server's answers: the folders known so far
  // are listed several at a time, each on a thread of its own, and their
  // entries taken in the order the folders were taken.
  constexpr std::size_t kListedTogether = 8;
  while (!stack.empty()) {
    if (cancel && cancel->load()) throw CommandError(kTransferCancelled);
    std::vector<std::pair<std::string, std::size_t>> batch;
    while (!stack.empty() && batch.size() < kListedTogether) {
      batch.push_back(std::move(stack.back()));
      stack.pop_back();
    }
    std::vector<std::vector<WalkEntry>> listed(batch.size());
    std::vector<std::exception_ptr> failed(batch.size());
    auto list = [&](std::size_t k) {
      try {
        listed[k] = with_sftp_session(app, s, conn, [&](LinkRef l) { return list_for_walk(*l->sftp, batch[k].first); });
      } catch (...) {
        failed[k] = std::current_exception();
      }
    };
    {
      std::vector<std::jthread> others;
      for (std::size_t k = 1; k < batch.size(); ++k) others.emplace_back(list, k);
      list(0);
    }
    for (std::size_t k = 0; k < batch.size(); ++k) {
      if (failed[k]) std::rethrow_exception(failed[k]);
      auto& entries = listed[k];
      const std::size_t depth = batch[k].second;
      std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
      for (const auto& e : entries) {
        if (e.is_dir) {
          // Nothing is copied before the walk ends: a tree too deep is refused whole.
          if (depth >= max_depth) throw CommandError(too_deep_text(max_depth));
          stack.emplace_back(e.path, depth + 1);
        }
        items.push_back({e.path, "", e.size.value_or(0), e.is_dir, e.is_dir || e.size.has_value(), e.mode});
      }
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const TransferItem& a, const TransferItem& b) { return a.source < b.source; });
  return items;
}

void sftp_ensure_dir(App& app, Sftps& s, std::uint32_t conn, const std::string& path, StagedUploads* uploads) {
  with_sftp_session(app, s, conn, [&](LinkRef l) {
    if (exists(*l->sftp, path)) return;
    l->sftp->mkdir(path);
    if (!uploads) return;
    // A new folder holds nothing to clean up.
    const std::string folder = path.empty() || path.back() == '/' ? path : path + "/";
    uploads->folders_->claim(folder);
  });
}

void sftp_remove_file(App& app, Sftps& s, std::uint32_t conn, const std::string& path) {
  with_sftp_session(app, s, conn, [&](LinkRef l) { l->sftp->remove(path); });
}

namespace {

void pwrite_all(int fd, const char* p, std::size_t n, std::uint64_t at) {
  while (n > 0) {
    auto w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    p += w;
    at += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
}

// Puts what one read stream brings at its place in the local file, written
// and counted in 256 KiB steps; the cancel flag is read after each step.
class Placer {
 public:
  // The step's buffer grows with what it holds: a small file's copy never
  // takes a whole step's memory.
  // `counted`, when given, adds up what this placer counts in `control.done`.
  Placer(int fd, std::uint64_t at, TransferControl& control, std::atomic<std::uint64_t>* counted = nullptr)
      : fd_(fd), at_(at), control_(control), counted_(counted) {}
  // False once cancelled (the step in hand is then dropped). The flag is
  // read with every piece, so a slow server without a size is cancelled
  // at its next answer.
  bool put(const char* p, std::size_t n) {
    if (control_.cancel.load()) return false;
    while (n > 0) {
      std::size_t take = std::min(n, kCopyChunk - chunk_.size());
      chunk_.append(p, take);
      p += take;
      n -= take;
      if (chunk_.size() == kCopyChunk) {
        flush();
        if (control_.cancel.load()) return false;
      }
    }
    return true;
  }
  void flush() {
    if (chunk_.empty()) return;
    pwrite_all(fd_, chunk_.data(), chunk_.size(), at_);
    at_ += chunk_.size();
    control_.done.fetch_add(chunk_.size());
    if (counted_) counted_->fetch_add(chunk_.size());
    chunk_.clear();
  }
  // Where the bytes written so far end.
  std::uint64_t written() const { return at_; }

 private:
  int fd_;
  std::uint64_t at_;
  TransferControl& control_;
  std::atomic<std::uint64_t>* counted_;
  std::string chunk_;
};

// Reads [from, end of file) of an open remote file into the local file,
// never past `limit`; returns false when cancelled. `stop_at`, read under `m`
// with each answer, may lower the end while the stream runs; `reached`
// follows the stream's position.
bool stream_part(SftpClient& c, const std::string& h, std::uint64_t from, std::uint64_t limit, Placer& out,
                 std::optional<std::uint64_t> expected_end = std::nullopt, std::mutex* m = nullptr,
                 const std::uint64_t* stop_at = nullptr, std::uint64_t* reached = nullptr) {
  bool cancelled = false;
  std::uint64_t pos = from;
  if (limit <= from) return true;
  c.read_stream(h, from, limit - from, [&](const char* p, std::size_t n) {
    bool last = false;
    if (m) {
      std::lock_guard lock(*m);
      if (pos + n >= *stop_at) {
        n = static_cast<std::size_t>(*stop_at > pos ? *stop_at - pos : 0);
        last = true;
      }
      pos += n;
      *reached = pos;
    }
    if (!out.put(p, n)) {
      cancelled = true;
      return false;
    }
    return !last;
  }, expected_end);
  if (!cancelled) out.flush();
  return !cancelled;
}

// The second half of a long download, read on a connection of its own. The
// connection opens on a thread of its own while the first stream runs; once
// it is open the part of the file not yet read is split in two: the first
// stream stops at the middle, the thread reads from there to the end. The
// thread touches the local file and the progress only once the split is
// made, and the download then waits for it; until then it may be left behind
// (it closes what it opened).
class SplitDownload {
 public:
  SplitDownload(SftpClient& c, std::string remote, std::uint64_t size, std::uint64_t limit, int fd,
                TransferControl& control, std::atomic<std::uint64_t>* counted)
      : st_(std::make_shared<State>()) {
    st_->size = size;
    st_->limit = limit;
    st_->fd = fd;
    st_->control = &control;
    st_->counted = counted;
    st_->key = c.connection()->server_key();
    st_->remote = std::move(remote);
  }

  void start(const ExtraSession& extra) {
    std::thread([st = st_, extra] { run(st, extra); }).detach();
  }

  std::mutex& mutex() { return st_->m; }
  const std::uint64_t* stop_at() const { return &st_->first_end; }
  std::uint64_t* reached() { return &st_->first_at; }

  // What the second stream left to do once it has ended.
  struct Rest {
    bool cancelled = false;
    std::optional<std::uint64_t> from;  // where the file still needs reading
    std::optional<std::uint64_t> split_at;  // where the second stream started
    std::uint64_t end = 0;  // where it ended, having read to the end of the file
  };
  // Ends the second stream: waits for it when it started (after asking it to
  // stop when `abandon`).
  Rest finish(bool abandon) {
    std::unique_lock lock(st_->m);
    st_->stop = true;
    if (abandon) st_->abort = true;
    if (!st_->split) return {};
    st_->cv.wait(lock, [&] { return st_->ended; });
    if (st_->cancelled) return {true, std::nullopt, st_->first_end};
    if (st_->whole) return {false, std::nullopt, st_->first_end, st_->second_at};
    return {false, st_->second_at, st_->first_end};
  }

 private:
  struct State {
    std::mutex m;
    std::condition_variable cv;
    std::uint64_t size = 0;
    std::uint64_t limit = UINT64_MAX;  // nothing is read past it
    int fd = -1;
    TransferControl* control = nullptr;
    std::atomic<std::uint64_t>* counted = nullptr;
    SshConnection::HostKey key;
    std::string remote;
    std::uint64_t first_at = 0;
    std::uint64_t first_end = UINT64_MAX;
    bool stop = false;    // no split any more
    bool abort = false;   // the download failed: the second stream stops too
    bool split = false;
    bool ended = false;   // the second stream ended
    bool whole = false;   // ... having read to the end of the file
    bool cancelled = false;
    std::uint64_t second_at = 0;
  };

  static void run(const std::shared_ptr<State>& st, const ExtraSession& extra) {
    std::shared_ptr<SftpClient> c2;
    std::string h2;
    try {
      c2 = extra();
      auto key = c2->connection()->server_key();
      if (key.type != st->key.type || key.base64 != st->key.base64) return;
      h2 = c2->open(st->remote, FXF_READ);
    } catch (const std::exception&) {
      return;
    }
    std::uint64_t from = 0;
    {
      std::lock_guard lock(st->m);
      const std::uint64_t left = st->size > st->first_at ? st->size - st->first_at : 0;
      if (!st->stop && left >= limits().download_split / 2) {
        from = st->first_at + left / 2;
        from -= from % kCopyChunk;
        st->first_end = from;
        st->second_at = from;
        st->split = true;
      }
    }
    if (!st->split) {
      c2->close_nowait(h2);
      return;
    }
    bool whole = false;
    bool cancelled = false;
    std::uint64_t at = from;
    Placer out(st->fd, from, *st->control, st->counted);
    try {
      c2->read_stream(h2, from, st->limit > from ? st->limit - from : 0, [&](const char* p, std::size_t n) {
        if (!out.put(p, n)) {
          cancelled = true;
          return false;
        }
        at = out.written();
        std::lock_guard lock(st->m);
        return !st->abort;
      });
      if (!cancelled) {
        out.flush();
        at = out.written();
        std::lock_guard lock(st->m);
        whole = !st->abort;
      }
      c2->close_nowait(h2);
    } catch (const std::exception&) {
      // What the bytes written so far leave is read on the first connection.
    }
    std::lock_guard lock(st->m);
    st->second_at = at;
    st->whole = whole;
    st->cancelled = cancelled;
    st->ended = true;
    st->cv.notify_all();
  }

  std::shared_ptr<State> st_;
};

}  // namespace

void download_file(SftpClient& c, const std::string& remote, const std::filesystem::path& local,
                   TransferControl& control, const ExtraSession& extra, std::optional<std::uint64_t> listed_size,
                   std::optional<std::uint32_t> listed_mode, std::atomic<std::uint64_t>* counted) {
  auto h = c.open(remote, FXF_READ);
  // A file listed as small is not split: its size is not asked for.
  const bool small = listed_size && *listed_size < limits().download_split;
  std::optional<std::uint64_t> asked_size;
  // The copy fills a temporary file beside the destination, renamed over it
  // once whole: until then an earlier file there stays as it was. A new
  // file gets the source's permission bits (less the umask) from the start.
  std::optional<fs::StagedFile> staged;
  try {
    std::optional<std::uint32_t> mode = listed_mode;
    if (!small) {
      auto attrs = c.fstat(h);
      asked_size = attrs.size;
      if (!mode) mode = permission_bits(attrs);
    }
    staged.emplace(local, fs::StagedOptions{.create_mode = mode ? std::optional<mode_t>(*mode & 0777u) : std::nullopt});
  } catch (...) {
    c.close_nowait(h);
    throw;
  }
  const int fd = staged->fd();
  std::optional<SplitDownload> split;
  try {
    check_cancel(control);
    AnnouncedSize announced{listed_size};
    if (asked_size) announced.size = asked_size;
    std::uint64_t limit = announced.read_limit();
    if (extra && announced.size && *announced.size >= limits().download_split) {
      split.emplace(c, remote, *announced.size, limit, fd, control, counted);
      split->start(extra);
    }
    Placer first(fd, 0, control, counted);
    // Many READs stay in flight; the bytes are written and counted in
    // 256 KiB steps, and the cancel flag is read with each answer.
    bool done = split ? stream_part(c, h, 0, limit, first, std::nullopt, &split->mutex(), split->stop_at(),
                                    split->reached())
                      : stream_part(c, h, 0, limit, first, announced.size);
    std::uint64_t end = first.written();
    if (split) {
      auto rest = split->finish(false);
      if (rest.cancelled) done = false;
      if (done && rest.split_at) {
        // The first stream ended before the middle: what the second wrote
        // after it would leave a gap, so the file counts as ended there.
        if (end < *rest.split_at) {
          rest.from.reset();
        } else if (rest.from) {
          Placer tail(fd, *rest.from, control, counted);
          done = stream_part(c, h, *rest.from, limit, tail);
          end = tail.written();
        } else {
          end = rest.end;
        }
      }
    }
    // Stopped past the size announced: a file that grew since it was
    // listed is read on to its new size (twice at most: a file that keeps
    // growing is refused).
    for (int round = 0; done && !split && end == limit && round < 2; ++round) {
      auto fresh = c.fstat(h).size;
      if (!fresh || !announced.size || *fresh <= *announced.size) break;
      announced.size = fresh;
      limit = announced.read_limit();
      Placer more(fd, end, control, counted);
      done = stream_part(c, h, end, limit, more, announced.size);
      end = more.written();
    }
    if (!done) throw CommandError(kTransferCancelled);
    if (announced.in_doubt(end)) announced.check(end, c.fstat(h).size);
    // Nothing a second stream wrote past the end counts.
    if (::ftruncate(fd, static_cast<off_t>(end)) != 0) throw_os_error(errno);
    staged->commit();
  } catch (...) {
    if (split) split->finish(true);
    c.close_nowait(h);
    staged->abandon();
    throw;
  }
  c.close_nowait(h);
}

void sftp_download(App& app, Sftps& s, std::uint32_t conn, const std::string& remote,
                   const std::filesystem::path& local, TransferControl& control,
                   const std::function<void()>& each_attempt, std::optional<std::uint64_t> listed_size,
                   std::optional<std::uint32_t> listed_mode, std::atomic<std::uint64_t>* counted) {
  // The other connection of a long download opens as a reconnection would:
  // with the kept password, nothing saved, and the server key checked again.
  auto entry = find_connection(s, conn);
  ExtraSession extra = [entry] {
    auto opened = connect_routine()(entry->client_id, entry->password, false);
    if (!entry->add_extra(opened.ssh)) throw CommandError(kClosedText);
    return opened.sftp;
  };
  with_sftp_session(app, s, conn, [&](LinkRef l) {
    if (each_attempt) each_attempt();
    download_file(*l->sftp, remote, local, control, extra, listed_size, listed_mode, counted);
  });
}

std::optional<std::filesystem::path> local_destination(const std::filesystem::path& target,
                                                       const std::string& source_root,
                                                       const std::string& item_path) {
  std::string root = source_root;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::string item = item_path;
  while (item.size() > 1 && item.back() == '/') item.pop_back();
  if (item != root && item.rfind(root == "/" ? root : root + "/", 0) != 0) return std::nullopt;
  auto slash = root.rfind('/');
  std::string rel = slash == std::string::npos ? item : item.substr(slash + 1);
  std::filesystem::path out = target;
  std::size_t pos = 0;
  bool any = false;
  while (pos <= rel.size()) {
    auto next = rel.find('/', pos);
    if (next == std::string::npos) next = rel.size();
    std::string comp = rel.substr(pos, next - pos);
    pos = next + 1;
    if (comp.empty()) continue;
    if (comp == "." || comp == ".." || comp.find('\0') != std::string::npos) return std::nullopt;
    out /= comp;
    any = true;
  }
  if (!any) return std::nullopt;
  auto norm_t = target.lexically_normal();
  auto norm_o = out.lexically_normal();
  auto [a, b] = std::mismatch(norm_t.begin(), norm_t.end(), norm_o.begin(), norm_o.end());
  if (a != norm_t.end() && !(std::next(a) == norm_t.end() && a->empty())) return std::nullopt;
  return out;
}

}  // namespace tarnel::sftp
