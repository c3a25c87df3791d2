#pragma once
// Pseudo-terminals on Linux: a master side for the core, a program started on
// the slave side in a session of its own.
//
// The program gets the slave as its controlling terminal on descriptors 0, 1
// and 2 and no other descriptor of the core, an empty signal mask and the
// default action for every signal (a core that ignores SIGPIPE must not pass
// that on to `yes | head`). Failures throw std::system_error with the
// system's error number.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnel::platform {

struct PtyProcess {
  int master = -1;  // close-on-exec, non-blocking
  pid_t pid = -1;
};

struct PtySpawn {
  std::string program;            // looked up in PATH when it holds no "/"
  std::vector<std::string> argv;  // argv[0] included
  std::vector<std::string> env;   // the whole environment, "NAME=value"
  std::string folder;             // where the program starts; empty: the core's own folder
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

// Opens a pseudo-terminal of the given size and starts the program on it. A
// program that cannot be found or started fails here, with its error number;
// nothing is left open then.
PtyProcess spawn_in_pty(const PtySpawn& spawn);

// Gives the terminal a new size (pixel sizes 0).
void resize_pty(int master, std::uint16_t rows, std::uint16_t cols);

// Has the system move on output it holds for the master side but has not yet
// made readable. Linux moves a program's output to the master's reads in
// pieces of its line discipline's 4 KiB, and when that is full it stops until
// a read restarts it; a read racing that stop can leave it stopped, and once
// the program's side has closed nothing restarts it: reads end (EIO) with the
// rest of the output still held. Setting the discipline the master already
// has restarts the move (the system does so after any change of discipline);
// a read after this call finds what was held, or the end again.
void restart_pty_output(int master);

}  // namespace tarnel::platform
