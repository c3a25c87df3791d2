#pragma once
// The local terminals by id.
//
// Each terminal is a program on a pseudo-terminal with one reader thread. The
// reader owns the output: it reads the master side into one 16384-byte buffer
// and sends what it read as "pty-data" (events of at most 8 KiB, as far as the
// page has room), then "pty-exit" once, then reaps the
// program (by its own pid). It also writes the input that the program has not
// taken yet, so `pty_write` never blocks the main thread. `pty_kill` wakes it
// through a descriptor of its own, so a grandchild that keeps the slave open
// cannot keep the reader alive. The master side is closed when both the entry
// and the reader have let go of the terminal. While the page has not
// acknowledged enough of the output (see output_flow.hpp) the reader stops
// reading, or reads on plain lines of which it holds only those the page's
// emulator will keep (held_output.hpp); `pty_kill` and the program's end are
// served all the same, and input too, as far as what it echoes is sure to
// reach the page (see `read_output`).
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pty/output_flow.hpp"

namespace tarnel {

class App;

namespace pty {

class Terminal {
 public:
  Terminal(int master, pid_t pid, bool is_shell);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool is_shell() const { return is_shell_; }
  int master() const { return master_; }

  // Writes what the program takes now and queues the rest for the reader.
  // Throws std::system_error when the terminal refuses the bytes.
  void write_input(const std::string& bytes);
  // Kills the program (unless already reaped) and ends the reader.
  void kill();
  // The page's emulator has taken `n` more bytes of the output; `keep` (0:
  // none) as OutputFlow::acknowledged takes it.
  void acknowledge(std::size_t n, std::size_t keep = 0);

  // The name of the program in the foreground of a shell's terminal (the
  // leader of the foreground process group when that group is not the
  // shell's own), or "" when the shell waits for a command, has ended, or
  // the terminal runs a program of its own.
  std::string foreground_program();

  // The reader thread's body.
  void read_loop(App& app, std::uint32_t id);
  // Waits for the program's end and reaps it.
  void reap();

 private:
  bool input_pending();
  // Whether queued input may be written now (see `read_output`).
  bool input_writable();
  void flush_input();
  void drop_input();
  // Called by the reader with the bytes of output it read. The terminal
  // echoes input into its output, and the system drops what it echoes
  // while the output it holds is full (the reader waiting for the page):
  // while the terminal echoes, input goes in only as far as kEchoAhead
  // bytes beyond the output read back, so that what waits of its echo
  // always fits in the system's own buffer. Else a paste with echo on
  // reaches the program whole and shows only in part.
  void read_output(std::size_t got);
  // Whether the terminal echoes its input.
  bool echoing() const;
  // Writes from `bytes` what the terminal and the room take; answers how
  // many. Throws std::system_error when the terminal refuses the bytes.
  // Under input_mutex_.
  std::size_t write_some(std::string_view bytes);
  void wake();

  int master_;
  int wake_fd_;
  pid_t pid_;
  bool is_shell_;
  std::atomic<bool> killed_{false};
  OutputFlow flow_;

  std::mutex input_mutex_;
  std::deque<std::string> input_;
  std::size_t input_off_ = 0;
  // The bytes of input that may still be written while the terminal
  // echoes (see `read_output`).
  std::size_t input_room_;

  std::mutex process_mutex_;  // `reaped_` and signals to `pid_`
  bool reaped_ = false;
};

// The environment of a new terminal: the core's own `environ`, without the
// assistant's markers (CLAUDECODE, CLAUDE_PID, CLAUDE_EFFORT, CLAUDE_CODE_*),
// with TERM "xterm-256color" and COLORTERM "truecolor".
std::vector<std::string> terminal_environment(char** environ_list);

// The user's shell: $SHELL, else the account's shell, else /bin/sh.
std::string user_shell();

}  // namespace pty

class Ptys {
 public:
  std::mutex mutex;  // guards `terms`
  std::unordered_map<std::uint32_t, std::shared_ptr<pty::Terminal>> terms;
  std::atomic<std::uint32_t> next_id{0};
};

}  // namespace tarnel
