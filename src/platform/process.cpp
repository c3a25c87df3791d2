#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/c_strings.hpp"

namespace tarnel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunk = 65536;

}  // namespace

// Named: what a run leaves running (LeftGroup) holds these.
namespace process_detail {

// A descriptor closed when it goes out of scope or is closed early.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void close() { reset(-1); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace process_detail

using process_detail::Fd;

namespace {

// Moves a descriptor to 3 or above, so that it cannot collide with the
// child's 0, 1 and 2 when the core runs with one of those closed.
int above_stdio(int fd) {
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) throw ChildError(ChildStage::Start, err);
  return moved;
}

struct Pipe {
  Fd read, write;
};

// A close-on-exec pipe; the core's end does not block.
void make_pipe(Pipe& p, bool core_reads) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw ChildError(ChildStage::Start, errno);
  int r = above_stdio(fds[0]);
  int w = -1;
  try {
    w = above_stdio(fds[1]);
  } catch (...) {
    ::close(r);
    throw;
  }
  int mine = core_reads ? r : w;
  fcntl(mine, F_SETFL, fcntl(mine, F_GETFL) | O_NONBLOCK);
  p.read.reset(r);
  p.write.reset(w);
}

// The process groups of the runs in progress. A group is here from its
// start until just before its leader is reaped, so a signal sent under the
// lock always reaches that run's group and never one that took its number.
struct Groups {
  std::mutex mutex;
  std::condition_variable left;
  std::set<pid_t> live;
  bool ending = false;  // the process is ending: new groups are killed at once
};

Groups& groups() {
  static Groups g;
  return g;
}

void add_group(pid_t pgid) {
  auto& g = groups();
  std::lock_guard lock(g.mutex);
  g.live.insert(pgid);
  if (g.ending) ::kill(-pgid, SIGKILL);
}

void remove_group(pid_t pgid) {
  auto& g = groups();
  {
    std::lock_guard lock(g.mutex);
    g.live.erase(pgid);
  }
  g.left.notify_all();
}

// Whether a process other than `pgid` itself, and not a zombie, is in the
// process group `pgid` (from the "stat" files of /proc).
bool group_has_others(pid_t pgid) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (std::strtol(name.c_str(), nullptr, 10) == pgid) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // After the command name, which may hold anything but ends at the last
    // ")": state, parent, group.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
    if (group == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

}  // namespace

namespace process_detail {

// The child, leader of its own process group. Its end is noted without
// reaping it; it is reaped last, once its group needs no more signals. A run
// that leaves without having reaped it ends the group first.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) { add_group(pid_); }
  ~Child() { end_group(false); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Answers whether the child has ended, without waiting and without reaping.
  bool poll_end() {
    if (status_) return true;
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno == EINTR) return false;
      throw ChildError(ChildStage::Wait, errno);
    }
    if (info.si_pid != pid_) return false;
    status_ = info.si_code == CLD_EXITED ? std::optional<int>(info.si_status) : std::nullopt;
    ended_ = true;
    return true;
  }

  // Reaps the child after its normal end; what is left of its group stays.
  void finish() {
    if (reaped_) return;
    remove_group(pid_);
    reap();
  }

  // Ends the whole group and reaps the child: SIGKILL at once when `hard`,
  // else SIGTERM, and SIGKILL once the child has ended or the grace is over.
  void end_group(bool hard) {
    if (reaped_) return;
    // Not reaped yet, so the group's id is still this child's, even as a zombie.
    if (!hard) {
      ::kill(-pid_, SIGTERM);
      auto until = Clock::now() + kGroupGrace;
      while (!ended_ && Clock::now() < until) {
        try {
          if (poll_end()) break;
        } catch (const ChildError&) {
          break;
        }
        ::usleep(10000);
      }
    }
    ::kill(-pid_, SIGKILL);
    remove_group(pid_);
    reap();
    status_.reset();
  }

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  std::optional<int> exit_code() const { return status_; }

 private:
  void reap() {
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }

  pid_t pid_;
  bool ended_ = false;
  bool reaped_ = false;
  std::optional<int> status_;  // the exit code once ended normally
};

}  // namespace process_detail

using process_detail::Child;

namespace {

// Keeps SIGPIPE of a write to a closed input pipe on this thread and away
// from the process; the write then fails with EPIPE. A pending SIGPIPE is
// taken before the old mask comes back.
class QuietPipe {
 public:
  QuietPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &saved_);
  }
  ~QuietPipe() {
    timespec now{0, 0};
    while (sigtimedwait(&pipe_, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  QuietPipe(const QuietPipe&) = delete;
  QuietPipe& operator=(const QuietPipe&) = delete;

 private:
  sigset_t pipe_, saved_;
};

pid_t start(const ChildRun& run, const Pipe* input, const Pipe& out, const Pipe& err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, input->read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!run.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.folder.c_str());
  sigset_t none, every;
  sigemptyset(&none);
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &every);
  // A group of its own: the run can end what the program started with it.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  auto argv = c_strings(run.argv);
  auto envp = c_strings(run.env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, run.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw ChildError(ChildStage::Start, rc);
  return pid;
}

// Keeps the first `keep` bytes of an output and, of the rest, the last
// `keep`: the end gathers up to twice that before its older half is dropped,
// so each byte is moved about once.
class Keeper {
 public:
  Keeper(KeptOutput& into, std::size_t keep) : into_(into), keep_(keep) {}

  void add(const char* data, std::size_t n) {
    if (into_.start.size() < keep_) {
      std::size_t take = std::min(n, keep_ - into_.start.size());
      into_.start.append(data, take);
      data += take;
      n -= take;
    }
    if (n == 0) return;
    into_.end.append(data, n);
    if (into_.end.size() > 2 * keep_) trim();
  }

  // The end cut to its last `keep` bytes; all of it joined to the start when
  // nothing had to be left out.
  void finish() {
    if (into_.end.size() > keep_) trim();
    if (into_.left_out == 0) {
      into_.start += into_.end;
      into_.end.clear();
    }
  }

 private:
  void trim() {
    std::size_t drop = into_.end.size() - keep_;
    into_.end.erase(0, drop);
    into_.left_out += drop;
  }

  KeptOutput& into_;
  std::size_t keep_;
};

// Reads what one output pipe holds now, at most `most` bytes (a writer that
// keeps it full would hold the reader for ever), into `into` or nowhere;
// closes it at its end.
void drain(Fd& fd, Keeper* into, std::vector<char>& buf, std::size_t most = SIZE_MAX) {
  while (most > 0) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), most));
    if (n > 0) {
      if (into) into->add(buf.data(), static_cast<std::size_t>(n));
      most -= static_cast<std::size_t>(n);
      if (static_cast<std::size_t>(n) < buf.size()) return;
      continue;
    }
    if (n == 0) {
      fd.close();
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return;
    throw ChildError(ChildStage::Wait, errno);
  }
}

// Writes as much of the input as the pipe takes now; closes it once all is
// written so that the child sees the end of its input.
void feed(Fd& fd, const std::string& input, std::size_t& written) {
  while (written < input.size()) {
    std::size_t n = std::min(kChunk, input.size() - written);
    ssize_t w = ::write(fd.get(), input.data() + written, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;
      throw ChildError(ChildStage::Input, errno);
    }
    written += static_cast<std::size_t>(w);
  }
  fd.close();
}

// How often a lingering group is looked at for whether it still has members.
constexpr auto kGroupLook = std::chrono::seconds(1);
// What is read of the outputs once the program has ended: what it wrote is
// in the pipes by then, and a background writer may keep them full.
constexpr std::size_t kLastRead = std::size_t{1} << 20;

}  // namespace

struct LeftGroup::State {
  std::unique_ptr<Child> child;
  Fd out, err;
  Clock::time_point deadline;
};

LeftGroup::LeftGroup(std::unique_ptr<State> state) : state_(std::move(state)) {}

LeftGroup::~LeftGroup() {
  if (state_->child) state_->child->end_group(true);
}

void LeftGroup::linger(int stop_fd) {
  auto& s = *state_;
  if (!s.child) return;
  std::vector<char> buf(kChunk);
  bool emptied = false;
  auto next_look = Clock::now() + kGroupLook;
  try {
    for (;;) {
      auto now = Clock::now();
      if (now >= s.deadline) break;
      if (now >= next_look) {
        if (!group_has_others(s.child->pid())) {
          emptied = true;
          break;
        }
        next_look = now + kGroupLook;
      }
      pollfd p[3];
      nfds_t n = 0;
      int i_stop = -1;
      if (stop_fd >= 0) {
        p[n] = {stop_fd, POLLIN, 0};
        i_stop = static_cast<int>(n++);
      }
      int i_out = -1, i_err = -1;
      if (s.out.open()) {
        p[n] = {s.out.get(), POLLIN, 0};
        i_out = static_cast<int>(n++);
      }
      if (s.err.open()) {
        p[n] = {s.err.get(), POLLIN, 0};
        i_err = static_cast<int>(n++);
      }
      auto wake = std::min(s.deadline, next_look);
      auto wait_ms = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
      int r = ::poll(p, n, static_cast<int>(std::max<long long>(wait_ms, 0)));
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (i_stop >= 0 && p[i_stop].revents != 0) break;
      const bool were_open = s.out.open() || s.err.open();
      if (i_out >= 0 && p[i_out].revents != 0) drain(s.out, nullptr, buf, kLastRead);
      if (i_err >= 0 && p[i_err].revents != 0) drain(s.err, nullptr, buf, kLastRead);
      // The last holder of the outputs has gone: most likely the group with it.
      if (were_open && !s.out.open() && !s.err.open()) next_look = Clock::now();
    }
  } catch (const ChildError&) {
  }
  auto child = std::move(s.child);
  if (emptied) child->finish();
  else child->end_group(true);
}

ChildResult run_child(const ChildRun& run) {
  Pipe in, out, err;
  if (run.input) make_pipe(in, false);
  make_pipe(out, true);
  make_pipe(err, true);

  QuietPipe quiet;
  auto started = Clock::now();
  auto deadline = started + run.limit;
  auto child = std::make_unique<Child>(start(run, run.input ? &in : nullptr, out, err));
  in.read.close();
  out.write.close();
  err.write.close();
  // -1 on kernels without pidfds: the end is then looked at in turns.
  Fd exit_fd(run.end_by_pidfd ? static_cast<int>(::syscall(SYS_pidfd_open, child->pid(), 0)) : -1);

  ChildResult result;
  Keeper kept_out(result.out, run.keep), kept_err(result.err, run.keep);
  std::size_t written = 0;
  if (run.input && run.input->empty()) in.write.close();
  std::vector<char> buf(kChunk);
  bool timed_out = false;
  bool stopped = false;
  // Until the program itself ends: a process it started in the background
  // may hold the outputs much longer.
  while (!child->ended()) {
    auto now = Clock::now();
    if (now >= deadline) {
      timed_out = true;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p[5];
    nfds_t n = 0;
    auto add = [&](const Fd& fd, short events) {
      p[n] = {fd.get(), events, 0};
      return fd.open() ? static_cast<int>(n++) : -1;
    };
    int i_out = add(out.read, POLLIN);
    int i_err = add(err.read, POLLIN);
    int i_in = add(in.write, POLLOUT);
    int i_end = add(exit_fd, POLLIN);
    int i_stop = -1;
    if (run.stop_fd >= 0) {
      p[n] = {run.stop_fd, POLLIN, 0};
      i_stop = static_cast<int>(n++);
    }
    int wait_ms = static_cast<int>(std::min<long long>(left, exit_fd.open() ? left : 10));
    int r = ::poll(p, n, wait_ms);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw ChildError(ChildStage::Wait, errno);
    }
    auto ready = [&](int i) { return i >= 0 && p[i].revents != 0; };
    if (ready(i_stop)) {
      stopped = true;
      break;
    }
    if (ready(i_in)) feed(in.write, *run.input, written);
    if (ready(i_out)) drain(out.read, &kept_out, buf);
    if (ready(i_err)) drain(err.read, &kept_err, buf);
    if (!exit_fd.open() || ready(i_end)) child->poll_end();
  }
  if (timed_out || stopped) {
    // At the time limit the whole group is killed at once; a run stopped
    // because nobody waits for it any more gets the same.
    child->end_group(true);
    result.out = {};
    result.err = {};
    result.timed_out = timed_out;
    result.stopped = stopped;
  } else {
    // Input the program left unread is no longer for anyone.
    in.write.close();
    // Everything the program wrote is in the pipes by now.
    if (out.read.open()) drain(out.read, &kept_out, buf, kLastRead);
    if (err.read.open()) drain(err.read, &kept_err, buf, kLastRead);
    result.code = child->exit_code();
    kept_out.finish();
    kept_err.finish();
    if (out.read.open() || err.read.open() || group_has_others(child->pid())) {
      auto state = std::make_unique<LeftGroup::State>();
      state->child = std::move(child);
      state->out.reset(out.read.release());
      state->err.reset(err.read.release());
      state->deadline = deadline;
      result.left = std::make_shared<LeftGroup>(std::move(state));
    } else {
      child->finish();
    }
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  return result;
}

void end_running_children(std::chrono::milliseconds grace) {
  auto& g = groups();
  std::unique_lock lock(g.mutex);
  g.ending = true;
  for (pid_t pgid : g.live) ::kill(-pgid, SIGTERM);
  // Each run removes its group once its program has ended with nothing
  // left in it, or once what it left running is seen gone (LeftGroup
  // looks every second).
  g.left.wait_for(lock, grace, [&] { return g.live.empty(); });
  for (pid_t pgid : g.live) ::kill(-pgid, SIGKILL);
}

}  // namespace tarnel::platform
