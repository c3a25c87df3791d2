#pragma once
// Running one program to its end with pipes and a time limit.
//
// The program gets its input from the null device or from a pipe, its two
// outputs on pipes, the given folder as its current folder, an empty signal
// mask, the default action for every signal and no descriptor of the core
// but 0, 1 and 2. The input is written and both outputs are read in one poll
// loop under one deadline, so a program that never reads a large input or
// fills one output while the other waits cannot hold the caller past the
// limit. At the limit the program itself is killed (what it started is left
// alone) and reaped; whatever happens, the caller reaps its own child by pid
// and never anyone else's.
#include <chrono>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarnel::platform {

struct ChildRun {
  std::string program;                // path handed to execve, never looked up
  std::vector<std::string> argv;      // argv[0] included
  std::vector<std::string> env;       // the whole environment, "NAME=value"
  std::string folder;                 // the child's current folder; empty: the core's own
  std::optional<std::string> input;   // bytes for standard input; none: the null device
  std::chrono::milliseconds limit{1000};
  // The child's end is seen through a pidfd; without one (kernels before
  // 5.3, or false here) it is looked at every 10 ms.
  bool end_by_pidfd = true;
  // A descriptor that becomes readable when the run must end at once (the
  // program is then killed and reaped as at the limit); -1: none.
  int stop_fd = -1;
};

struct ChildResult {
  std::optional<int> code;            // exit code; none when ended by a signal or at the limit
  bool timed_out = false;
  bool stopped = false;               // ended through `stop_fd`; outputs empty
  std::string out;                    // standard output, empty after a time-out
  std::string err;                    // standard error, empty after a time-out
  std::chrono::milliseconds elapsed{0};  // from just before the start to the end of the wait
};

// Where a run failed: the program could not be started, its input could not
// be written (it closed it early), or waiting for it failed.
enum class ChildStage { Start, Input, Wait };

struct ChildError : std::system_error {
  ChildError(ChildStage s, int code) : std::system_error(code, std::generic_category()), stage(s) {}
  ChildStage stage;
};

// Starts the program and waits, within `limit`, until it has ended and both
// outputs are closed. Throws ChildError; the child is killed and reaped
// before anything leaves this function.
ChildResult run_child(const ChildRun& run);

}  // namespace tarnel::platform
