#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>

#include "lib/app.hpp"
#include "lib/base64.hpp"
#include "lib/main_thread.hpp"
#include "platform/pty.hpp"
#include "pty/held_output.hpp"
#include "pty/ptys.hpp"

namespace tarnel::pty {

namespace {

constexpr std::size_t kReadBuffer = 16384;
// Reads made one after another without waiting are gathered into one event
// up to this many bytes. A Linux terminal hands out at most its line
// discipline's 4 KiB per read, however large the buffer; gathering cuts the
// events and the page's work per event. It stops at 8 KiB because the page's
// engine (JavaScriptCore) takes its strings of base64 text (4/3 of the
// bytes) from fresh memory above about 10 KiB, which costs more per byte
// than the events saved (bench/pty-throughput, which runs the page's decoder
// in that engine: at 16 KiB five times the page faults and more than twice
// the processor time of 8 KiB).
constexpr std::size_t kGatherUpTo = 8192;
// A read of a few bytes costs the system nearly as much as one of its line
// discipline's whole 4 KiB (it wakes the writer and its buffer's worker
// each time): gathering stops rather than read less than this. Reads of
// 4095 bytes, as the terminal hands out a flood, left 2 bytes to 8 KiB.
constexpr std::size_t kLeastRead = 1024;
// While output streams, the main thread is woken once for this many events
// (each still sent and delivered on its own), and always before the reader
// waits: waking a sleeping thread costs more than taking one event.
constexpr unsigned kWakeEvery = 16;
// Plain output held while the page is behind, at most (see
// held_output.hpp): lines so long that the emulator's scrollback of them
// is larger leave the program waiting, as other output does.
constexpr std::size_t kHoldMost = 2u << 20;
// Input written beyond the output read back while the terminal echoes (see
// Terminal::read_output): room for what is typed, and half of what the
// system keeps of an echo it cannot write yet (its line discipline's 4 KiB).
constexpr std::size_t kEchoAhead = 2048;

bool removed_name(std::string_view name) {
  return name == "CLAUDECODE" || name == "CLAUDE_PID" || name == "CLAUDE_EFFORT" ||
         name.starts_with("CLAUDE_CODE_");
}

}  // namespace

std::vector<std::string> terminal_environment(char** environ_list) {
  std::vector<std::string> out;
  for (char** e = environ_list; e && *e; ++e) {
    std::string_view entry(*e);
    auto name = entry.substr(0, entry.find('='));
    if (name == "TERM" || name == "COLORTERM" || removed_name(name)) continue;
    out.emplace_back(entry);
  }
  out.emplace_back("TERM=xterm-256color");
  out.emplace_back("COLORTERM=truecolor");
  return out;
}

std::string user_shell() {
  if (const char* s = std::getenv("SHELL"); s && *s) return s;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && *pw->pw_shell) return pw->pw_shell;
  return "/bin/sh";
}

Terminal::Terminal(int master, pid_t pid, bool is_shell)
    : master_(master),
      wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pid_(pid),
      is_shell_(is_shell),
      input_room_(kEchoAhead) {
  if (wake_fd_ < 0) {
    int e = errno;
    ::close(master_);
    throw std::system_error(e, std::generic_category());
  }
}

Terminal::~Terminal() {
  ::close(master_);
  ::close(wake_fd_);
}

void Terminal::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void Terminal::write_input(const std::string& bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(input_mutex_);
  // What the terminal takes now goes at once; a program that reads slowly
  // gets the rest from the reader as it reads.
  const std::size_t done = input_.empty() ? write_some(bytes) : 0;
  if (done < bytes.size()) {
    input_.push_back(bytes.substr(done));
    wake();
  }
}

std::size_t Terminal::write_some(std::string_view bytes) {
  const bool paced = echoing();
  std::size_t done = 0;
  while (done < bytes.size() && (!paced || input_room_ > 0)) {
    const std::size_t most = paced ? std::min(bytes.size() - done, input_room_) : bytes.size() - done;
    auto n = ::write(master_, bytes.data() + done, most);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      if (paced) input_room_ -= static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    throw std::system_error(n < 0 ? errno : EIO, std::generic_category());
  }
  return done;
}

bool Terminal::echoing() const {
  termios t{};
  // The master side answers with the terminal's own settings.
  return ::tcgetattr(master_, &t) == 0 && (t.c_lflag & ECHO) != 0;
}

bool Terminal::input_pending() {
  std::lock_guard lock(input_mutex_);
  return !input_.empty();
}

bool Terminal::input_writable() {
  std::lock_guard lock(input_mutex_);
  return !input_.empty() && (input_room_ > 0 || !echoing());
}

void Terminal::read_output(std::size_t got) {
  std::lock_guard lock(input_mutex_);
  input_room_ = std::min(kEchoAhead, input_room_ + got);
}

void Terminal::flush_input() {
  std::lock_guard lock(input_mutex_);
  while (!input_.empty()) {
    const auto& front = input_.front();
    std::size_t n = 0;
    try {
      n = write_some(std::string_view(front).substr(input_off_));
    } catch (const std::system_error&) {
      // The terminal takes no more input: what is queued is lost with it.
      input_.clear();
      input_off_ = 0;
      return;
    }
    input_off_ += n;
    if (input_off_ < front.size()) return;
    input_.pop_front();
    input_off_ = 0;
  }
}

void Terminal::kill() {
  {
    std::lock_guard lock(process_mutex_);
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  killed_.store(true);
  wake();
}

void Terminal::acknowledge(std::size_t n, std::size_t keep) {
  // A reader that holds output is woken by every acknowledgement: the
  // room it sends into grows with each.
  if (flow_.acknowledged(n, keep) || keep) wake();
}

void Terminal::drop_input() {
  std::lock_guard lock(input_mutex_);
  input_.clear();
  input_off_ = 0;
}

namespace {

// The short name of a process ("comm", at most 15 bytes), or "".
std::string process_name(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The process group of a process, from the fifth field of its "stat" (after
// the name in parentheses, which may hold anything), or -1.
pid_t process_group(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return -1;
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0, pgrp = -1;
  rest >> state >> ppid >> pgrp;
  return rest ? static_cast<pid_t>(pgrp) : -1;
}

// The name of a member of the group whose leader has gone (a pipeline whose
// first program ended), or "".
std::string member_name(pid_t pgrp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (process_group(pid) != pgrp) continue;
    auto name = process_name(static_cast<pid_t>(std::stol(pid)));
    if (!name.empty()) return name;
  }
  return "";
}

}  // namespace

std::string Terminal::foreground_program() {
  if (!is_shell_ || killed_.load()) return "";
  std::lock_guard lock(process_mutex_);
  if (reaped_) return "";
  siginfo_t info{};
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) {
    return "";
  }
  // The shell leads its own session and group; a job it runs in the
  // foreground has a group of its own.
  pid_t pgrp = tcgetpgrp(master_);
  if (pgrp <= 0 || pgrp == pid_) return "";
  auto name = process_name(pgrp);
  return name.empty() ? member_name(pgrp) : name;
}

namespace {

// How a gathering read of the terminal ended.
enum class ReadEnd {
  Full,     // enough gathered: there may be more at once
  Drained,  // nothing more for now
  Closed,   // end of output, EIO once the slave is closed, or any error
};

// Reads into `buf` without blocking: one read of up to the whole buffer,
// then more reads while at least kLeastRead bytes are missing to `up_to`,
// each asking only for what brings the total to `up_to`. The output keeps
// its order and what was gathered before an end or an error is kept in
// `got`.
ReadEnd gather(int fd, std::vector<char>& buf, std::size_t up_to, std::size_t& got) {
  got = 0;
  for (;;) {
    std::size_t room = got == 0 ? buf.size() : up_to >= got + kLeastRead ? up_to - got : 0;
    if (room == 0) return ReadEnd::Full;
    auto n = ::read(fd, buf.data() + got, room);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ReadEnd::Drained;
    return ReadEnd::Closed;
  }
}

}  // namespace

void Terminal::read_loop(App& app, std::uint32_t id) {
  std::vector<char> buf(kReadBuffer);
  HeldOutput held;
  // Bytes sent, and the end of the last sent byte that leaves the emulator
  // not plain (see held_output.hpp).
  std::uint64_t sent_total = 0;
  std::uint64_t plain_from = 0;
  PlainScan sent_scan;
  unsigned unwoken = 0;
  bool closed = false;
  // The system was asked to move on what it still holds since the last
  // output read.
  bool restarted = false;
  // Output was left out since the last event: the next one says so.
  bool dropped = false;
  auto wake_main = [&] {
    if (unwoken) {
      main_thread::wake();
      unwoken = 0;
    }
  };
  // What is held goes to the page as far as it has room, in events of at
  // most kGatherUpTo bytes.
  auto send_held = [&] {
    while (!held.empty()) {
      const std::size_t room = flow_.room();
      if (room == 0) return;
      auto piece = held.front(std::min(room, kGatherUpTo));
      // The payload's text is written here at once ({"id":…,"data":"…"}, and
      // "skip", as the JSON writer would write it): the output is copied
      // once, as base64.
      std::string payload;
      payload.reserve(32 + (piece.size() + 2) / 3 * 4);
      payload += "{\"id\":";
      payload += std::to_string(id);
      payload += ",\"data\":\"";
      base64::encode_into(payload, piece);
      payload += '"';
      // Output was left out right before this event's: it starts with a
      // carriage return that `keep` line feeds follow (after the carried
      // sequences), and every byte sent since the page last said its
      // emulator was plain is plain. What the page has not parsed of those
      // scrolls out as well: it may skip it, as this reader did.
      if (dropped) payload += ",\"skip\":true";
      dropped = false;
      payload += '}';
      if (auto end = sent_scan.not_plain_end(piece)) plain_from = sent_total + end;
      sent_total += piece.size();
      flow_.sent(piece.size());
      held.pop(piece.size());
      try {
        main_thread::post_unwoken(
            [&app, payload = std::move(payload)]() mutable { app.shell().take_event("pty-data", std::move(payload)); });
        if (++unwoken == kWakeEvery) wake_main();
      } catch (...) {
      }
    }
  };
  for (;;) {
    if (killed_.load()) break;
    send_held();
    if (closed && held.empty()) break;
    // While the page is behind, plain output goes on being read, and only
    // what its emulator will keep is held.
    std::size_t keep = 0;
    const bool paused = flow_.paused();
    if (paused && !closed && held.plain() && held.size() < kHoldMost) keep = flow_.plain_keep(plain_from);
    if (input_pending()) flush_input();
    if (closed || (paused && keep == 0)) {
      // The page has not taken enough of the output: it waits in the
      // terminal, whose program waits once its buffer is full. Input still
      // goes (Ctrl+C among it) as far as its echo has room, and an
      // acknowledgement, input or `kill` wakes this.
      wake_main();
      const bool writing = input_writable();
      pollfd p[2] = {{wake_fd_, POLLIN, 0}, {master_, POLLOUT, 0}};
      if (::poll(p, writing ? 2 : 1, -1) < 0 && errno != EINTR) break;
      if (p[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
      }
      // The program's side is closed: nothing will read that input.
      if (writing && (p[1].revents & (POLLHUP | POLLERR)) && !(p[1].revents & POLLOUT)) drop_input();
      continue;
    }
    // Read first and wait only when there is nothing to read: while output
    // streams, each read costs one call instead of a poll and a read.
    std::size_t got = 0;
    auto end = gather(master_, buf, kGatherUpTo, got);
    read_output(got);
    if (got > 0) {
      held.take(std::string_view(buf.data(), got));
      if (keep && held.drop_scrolled(keep) > 0) dropped = true;
      send_held();
      restarted = false;
    }
    if (end == ReadEnd::Closed) {
      // The end of the output may come with some of it still held by the
      // system (see restart_pty_output): it is the end once a read after a
      // restart finds nothing more.
      if (!restarted) {
        platform::restart_pty_output(master_);
        restarted = true;
        continue;
      }
      closed = true;
      continue;
    }
    if (end == ReadEnd::Full) continue;
    // The read that found nothing was just made: wait at once.
    wake_main();
    pollfd p[2] = {{master_, static_cast<short>(POLLIN | (input_writable() ? POLLOUT : 0)), 0},
                   {wake_fd_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    if (p[1].revents & POLLIN) {
      std::uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_fd_, &v, sizeof v);
    }
  }
  wake_main();
  try {
    app.emit("pty-exit", Json(id));
  } catch (...) {
    main_thread::wake();
  }
}

void Terminal::reap() {
  // Waits without reaping, so that `kill` never signals a pid that the
  // system may already have handed to another process.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  std::lock_guard lock(process_mutex_);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

}  // namespace tarnel::pty
