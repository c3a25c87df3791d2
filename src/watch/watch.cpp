#include "watch/watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>

#include "fs/paths.hpp"
#include "fs/text.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#ifdef TARNEL_WATCH_TEST_HOOKS
#include "watch/test_hooks.hpp"
#endif

namespace tarnel {
#ifdef TARNEL_WATCH_TEST_HOOKS
std::atomic<void (*)(const std::string&)> watch_test_hooks::before_lookout{nullptr};
std::atomic<bool> watch_test_hooks::hold_reads{false};
#endif
namespace {

// Changes of a folder's entries. Access events (opened, read, closed without
// a change) are not asked for. A folder's own move is asked for: a missing
// folder's lookout that moves away no longer leads to it.
constexpr uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                           IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR;

bool is_folder(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string Watch::folder_key(const std::string& path) {
  bool absolute = !path.empty() && path[0] == '/';
  std::string key = absolute ? "/" : "";
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    i = j + 1;
  }
  return key.empty() ? "." : key;
}

Watch::~Watch() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    (void)::write(stop_fd_, &one, sizeof one);
    thread_.join();
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

void Watch::start(Sink sink) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    int e = errno;
    ::close(fd);
    throw_os_error(e);
  }
  inotify_fd_ = fd;
  stop_fd_ = stop;
  sink_ = std::move(sink);
  thread_ = std::thread([this] { reader(); });
}

void Watch::watch_dirs(const std::vector<std::string>& dirs, Sink sink) {
  std::lock_guard command(command_mutex_);
  if (inotify_fd_ < 0) start(std::move(sink));

  std::map<std::string, std::string> wanted;  // key -> first text given
  for (const auto& d : dirs) {
    if (is_folder(d)) wanted.emplace(folder_key(d), d);
  }

  std::vector<std::string> gone;
  {
    std::lock_guard tables(table_mutex_);
    for (const auto& [key, folder] : watched_) {
      if (!wanted.count(key)) gone.push_back(key);
    }
    // A missing folder named again stays on the lookout; the others go.
    for (auto it = missing_.begin(); it != missing_.end();) {
      bool named = false;
      for (const auto& d : dirs) named = named || folder_key(d) == it->first;
      if (named) {
        ++it;
        continue;
      }
      int lookout = it->second.lookout;
      it = missing_.erase(it);
      if (lookout >= 0) drop_lookout(lookout);
    }
  }
  for (const auto& key : gone) unwatch(key);

  for (const auto& [key, text] : wanted) {
    {
      std::lock_guard tables(table_mutex_);
      if (watched_.count(key) || missing_.count(key)) continue;
    }
    int wd = ::inotify_add_watch(inotify_fd_, text.c_str(), kMask);
    if (wd < 0) continue;  // tried again by the next call that names it
    std::lock_guard tables(table_mutex_);
    watched_[key] = Folder{text, wd};
    by_wd_[wd].push_back(text);
  }
}

void Watch::unwatch(const std::string& key) {
  std::lock_guard tables(table_mutex_);
  auto it = watched_.find(key);
  if (it == watched_.end()) return;
  drop_text(it->second.wd, it->second.text);
  watched_.erase(it);
}

void Watch::drop_text(int wd, const std::string& text) {
  // Two texts naming one folder (through a link) share one kernel watch.
  auto wit = by_wd_.find(wd);
  if (wit == by_wd_.end()) return;
  auto& texts = wit->second;
  texts.erase(std::remove(texts.begin(), texts.end(), text), texts.end());
  if (texts.empty()) {
    by_wd_.erase(wit);
    release_wd(wd);
  }
}

void Watch::release_wd(int wd) {
  if (!by_wd_.count(wd) && !lookouts_.count(wd)) ::inotify_rm_watch(inotify_fd_, wd);
}

void Watch::drop_lookout(int wd) {
  auto it = lookouts_.find(wd);
  if (it == lookouts_.end() || --it->second > 0) return;
  lookouts_.erase(it);
  release_wd(wd);
}

int Watch::watch_or_look_out(const std::string& text, int& lookout) {
  // The folder, then each folder above it up to a root.
  std::vector<std::string> chain{text};
  while (chain.back() != "/" && chain.back() != ".") {
    auto up = fs::parent_of(chain.back());
    if (up == chain.back()) break;
    chain.push_back(std::move(up));
  }
  lookout = -1;
  // Each round watches the folder, or else the nearest folder above it
  // that exists. That watch sees every entry made in its folder from then
  // on, but not one made between the look and the watch: the folder one
  // step down is looked for again, and when it is there now, the next round
  // goes down to it. Folders removed and made again meanwhile can send the
  // lookout back up; the rounds are bounded all the same.
  for (std::size_t round = 0; round < chain.size() + 8; ++round) {
    bool refused = false;
    if (is_folder(text)) {
      int wd = ::inotify_add_watch(inotify_fd_, text.c_str(), kMask);
      if (wd >= 0) return wd;
      refused = errno != ENOENT && errno != ENOTDIR;
    }
    std::size_t up = 1;
    while (up < chain.size() && !is_folder(chain[up])) ++up;
    if (up == chain.size()) break;  // nothing above exists (a relative path's working folder went)
#ifdef TARNEL_WATCH_TEST_HOOKS
    if (auto hook = watch_test_hooks::before_lookout.load()) hook(chain[up]);
#endif
    int wd = ::inotify_add_watch(inotify_fd_, chain[up].c_str(), kMask);
    if (wd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) continue;  // removed since the look
      break;
    }
    // Taken before the last one goes: both may be one kernel watch.
    ++lookouts_[wd];
    if (lookout >= 0) drop_lookout(lookout);
    lookout = wd;
    if (refused || !is_folder(chain[up - 1])) break;
  }
  return -1;
}

void Watch::revive(std::vector<std::string>& revived) {
  for (auto it = missing_.begin(); it != missing_.end();) {
    auto& m = it->second;
    int old = m.lookout;
    int lookout = -1;
    int wd = watch_or_look_out(m.text, lookout);
    if (wd >= 0) {
      watched_[it->first] = Folder{m.text, wd};
      by_wd_[wd].push_back(m.text);
      revived.push_back(m.text);
      // A lookout set up on the way is not needed.
      if (lookout >= 0) drop_lookout(lookout);
      it = missing_.erase(it);
    } else {
      m.lookout = lookout;
      ++it;
    }
    if (old >= 0) drop_lookout(old);
  }
}

void Watch::rewatch(std::vector<std::string>& whole) {
  for (auto it = watched_.begin(); it != watched_.end();) {
    auto& folder = it->second;
    // The kernel answers a folder it watches already with that watch.
    int wd = ::inotify_add_watch(inotify_fd_, folder.text.c_str(), kMask);
    if (wd != folder.wd) {
      // The old watch follows a folder moved away, or went with its folder.
      drop_text(folder.wd, folder.text);
      if (wd < 0) {
        missing_[it->first] = Missing{folder.text, -1};
        it = watched_.erase(it);
        continue;
      }
      folder.wd = wd;
      by_wd_[wd].push_back(folder.text);
    }
    whole.push_back(folder.text);
    ++it;
  }
}

void Watch::reader() {
  using Clock = std::chrono::steady_clock;
  // The batch: changed entries' paths, and folders changed as a whole.
  std::vector<std::string> pending, whole;
  std::set<std::string> seen, seen_whole;
  Clock::time_point first{}, last{};
  alignas(struct inotify_event) char buf[64 * 1024];

  auto note = [&](std::vector<std::string>& into, std::set<std::string>& known, const std::string& text) {
    auto now = Clock::now();
    if (pending.empty() && whole.empty()) first = now;
    last = now;
    auto path = unicode::lossy_utf8(text);
    if (known.insert(path).second) into.push_back(std::move(path));
  };
  // Folders watched again after they were gone: their entries may have
  // changed before the watch was in place.
  auto note_revived = [&] {
    std::vector<std::string> revived;
    revive(revived);
    for (const auto& text : revived) {
      note(pending, seen, text);
      note(whole, seen_whole, text);
    }
  };
  auto flush = [&] {
    Json paths = Json::array();
    for (auto& p : pending) paths.push_back(std::move(p));
    pending.clear();
    seen.clear();
    if (whole.empty()) {
      sink_(std::move(paths));
      return;
    }
    Json folders = Json::array();
    for (auto& f : whole) folders.push_back(std::move(f));
    whole.clear();
    seen_whole.clear();
    sink_(Json{{"folders", std::move(folders)}, {"paths", std::move(paths)}});
  };
  // Waits `ms` for the end of the watcher; answers whether it came.
  auto stopped_within = [&](int ms) {
    pollfd stop{stop_fd_, POLLIN, 0};
    return ::poll(&stop, 1, ms) > 0;
  };

  for (;;) {
    int timeout = -1;
    if (!pending.empty() || !whole.empty()) {
      auto due = std::min(last + kQuietDelay, first + kMaxDelay);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
      timeout = static_cast<int>(std::max<long long>(0, left.count()));
    }
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (fds[1].revents) return;
    // Events lost: dropped by the kernel when its queue was full, or not
    // readable. Nothing names what changed meanwhile.
    bool lost = false;
    bool unreadable = n < 0 && errno != EINTR;
    while (n > 0 && (fds[0].revents & POLLIN)) {
#ifdef TARNEL_WATCH_TEST_HOOKS
      while (watch_test_hooks::hold_reads.load()) {
        if (stopped_within(20)) return;
      }
#endif
      ssize_t len = ::read(inotify_fd_, buf, sizeof buf);
      if (len <= 0) {
        unreadable = len < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        break;
      }
      std::lock_guard tables(table_mutex_);
      bool revive_needed = false;
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          lost = true;
          continue;
        }
        // A watched folder moved away: its watch would follow it to its
        // new name. It is let go, and the folder is looked for at its own
        // name, as one that is gone.
        if ((ev->mask & IN_MOVE_SELF) && by_wd_.count(ev->wd)) {
          ::inotify_rm_watch(inotify_fd_, ev->wd);
          ev->mask |= IN_IGNORED;
        }
        if (ev->mask & IN_IGNORED) {
          // A folder is gone: it stays wanted, looked out for from above.
          if (auto wit = by_wd_.find(ev->wd); wit != by_wd_.end()) {
            for (const auto& text : wit->second) {
              watched_.erase(folder_key(text));
              missing_[folder_key(text)] = Missing{text, -1};
            }
            by_wd_.erase(wit);
          }
          if (lookouts_.erase(ev->wd)) {
            for (auto& [key, m] : missing_) {
              if (m.lookout == ev->wd) m.lookout = -1;
            }
          }
          revive_needed = true;
          continue;
        }
        // A folder made (or moved in) below a lookout, or the lookout's
        // own folder moved away: the lookouts are placed again.
        if (lookouts_.count(ev->wd) && (ev->mask & (IN_CREATE | IN_MOVED_TO | IN_MOVE_SELF))) {
          revive_needed = true;
        }
        auto wit = by_wd_.find(ev->wd);
        if (wit == by_wd_.end()) continue;
        if (ev->len == 0) continue;  // the folder itself
        std::string name(ev->name, ::strnlen(ev->name, ev->len));
        for (const auto& text : wit->second) note(pending, seen, fs::join_path(text, name));
      }
      if (revive_needed) note_revived();
    }
    if (lost || unreadable) {
      // Every watched folder changed as a whole. Its watch itself may have
      // gone unreported (the folder removed, moved away or replaced), and
      // so may a folder made below a missing folder's lookout.
      std::lock_guard tables(table_mutex_);
      std::vector<std::string> folders;
      rewatch(folders);
      for (const auto& text : folders) note(whole, seen_whole, text);
      note_revived();
    }
    if (!pending.empty() || !whole.empty()) {
      auto now = Clock::now();
      if (now >= last + kQuietDelay || now >= first + kMaxDelay) flush();
    }
    // A queue that cannot be read is tried again a little later, not in a
    // busy loop.
    if (unreadable && stopped_within(100)) return;
  }
}

}  // namespace tarnel
