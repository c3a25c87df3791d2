#pragma once
// Running one program to its end with pipes and a time limit.
//
// The program gets its input from the null device or from a pipe, its two
// outputs on pipes, the given folder as its current folder, an empty signal
// mask, the default action for every signal, no descriptor of the core but
// 0, 1 and 2, and a process group of its own, which what it starts inherits.
// The input is written and both outputs are read in one poll loop under one
// deadline, so a program that never reads a large input or fills one output
// while the other waits cannot hold the caller past the limit. Each output is
// read to its end but kept only in part past a bound (its first and last
// bytes), so a program that prints without end costs a bounded amount. At the limit
// the whole group is killed; when the run is given up for another reason
// (its input refused, the wait failed) the group gets SIGTERM, then SIGKILL
// after a short grace. The child stays unreaped until its group has been
// signalled, so the group's id cannot have passed to another process; the
// caller reaps its own child by pid and never anyone else's.
//
// The run is answered when the program itself ends, with what it wrote until
// then, even when something it started in the background still holds its
// outputs. What it left running in its group is handed to the caller
// (`ChildResult::left`), which keeps it until the same time limit.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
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
  // Bytes kept at each end of each output (see KeptOutput).
  std::size_t keep = std::size_t{1} << 20;
};

// What is kept of one output. Up to twice `ChildRun::keep` bytes it is all in
// `start`; past that, `start` holds the first `keep` bytes, `end` the last
// `keep` and `left_out` counts the bytes read and dropped between them.
struct KeptOutput {
  std::string start;
  std::string end;
  std::uint64_t left_out = 0;
};

// What a program left running in its process group when it ended before its
// time limit (a command that started something in the background and did not
// wait for it). The program stays unreaped meanwhile, so the group's id stays
// its own and a signal to the group reaches nothing else.
class LeftGroup {
 public:
  struct State;
  explicit LeftGroup(std::unique_ptr<State> state);
  // Kills the group and reaps the program, unless linger has done so.
  ~LeftGroup();
  LeftGroup(const LeftGroup&) = delete;
  LeftGroup& operator=(const LeftGroup&) = delete;

  // Reads and drops what the group still writes on the run's outputs until
  // the run's time limit, or until `stop_fd` (-1: none) becomes readable,
  // then kills the whole group; returns earlier, without a signal, once the
  // group has no process left but the program. Reaps the program either way.
  void linger(int stop_fd);

 private:
  std::unique_ptr<State> state_;
};

struct ChildResult {
  std::optional<int> code;            // exit code; none when ended by a signal or at the limit
  bool timed_out = false;
  bool stopped = false;               // ended through `stop_fd`; outputs empty
  KeptOutput out;                     // standard output, empty after a time-out
  KeptOutput err;                     // standard error, empty after a time-out
  std::chrono::milliseconds elapsed{0};  // from just before the start to the end of the wait
  // What the program left running in its group, after a normal end; null
  // when the group ended with it. Dropping it kills the group at once.
  std::shared_ptr<LeftGroup> left;
};

// Where a run failed: the program could not be started, its input could not
// be written (it closed it early), or waiting for it failed.
enum class ChildStage { Start, Input, Wait };

struct ChildError : std::system_error {
  ChildError(ChildStage s, int code) : std::system_error(code, std::generic_category()), stage(s) {}
  ChildStage stage;
};

// Starts the program and waits, within `limit`, until it has ended. Throws
// ChildError; the child's group is ended and the child reaped before anything
// leaves this function, except what `ChildResult::left` holds.
ChildResult run_child(const ChildRun& run);

// Ends the programs of every run in progress, and of every run that starts
// from now on, for the end of the process: each group gets SIGTERM, and
// those that have not ended once `grace` has passed get SIGKILL. Safe from
// any thread; waits at most about `grace`.
void end_running_children(std::chrono::milliseconds grace);

// How long a group that the run gives up on has after SIGTERM.
inline constexpr std::chrono::milliseconds kGroupGrace{1000};

}  // namespace tarnel::platform
