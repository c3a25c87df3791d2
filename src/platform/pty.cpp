#include "platform/pty.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/c_strings.hpp"

namespace tarnel::platform {

namespace {

[[noreturn]] void fail(int code) { throw std::system_error(code, std::generic_category()); }

// Owns what posix_spawn needs and frees it on every path.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

void resize_pty(int master, std::uint16_t rows, std::uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (ioctl(master, TIOCSWINSZ, &ws) != 0) fail(errno);
}

void restart_pty_output(int master) {
  int disc = N_TTY;
  // A failure leaves the end as the reads found it.
  [[maybe_unused]] int rc = ioctl(master, TIOCSETD, &disc);
}

PtyProcess spawn_in_pty(const PtySpawn& spawn) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) fail(errno);
  char slave[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0) {
    int e = errno;
    ::close(master);
    fail(e);
  }
  try {
    resize_pty(master, spawn.rows, spawn.cols);
  } catch (...) {
    ::close(master);
    throw;
  }
  int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);

  SpawnParts parts;
  // The slave is opened by the child alone, after it has become a session
  // leader, so it becomes the child's controlling terminal; every other
  // descriptor is closed whatever its close-on-exec flag.
  posix_spawn_file_actions_addopen(&parts.actions, 0, slave, O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&parts.actions, 0, 1);
  posix_spawn_file_actions_adddup2(&parts.actions, 0, 2);
  posix_spawn_file_actions_addclosefrom_np(&parts.actions, 3);
  if (!spawn.folder.empty()) posix_spawn_file_actions_addchdir_np(&parts.actions, spawn.folder.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&parts.attr, &none);
  posix_spawnattr_setsigdefault(&parts.attr, &all);
  posix_spawnattr_setflags(&parts.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto argv = c_strings(spawn.argv);
  auto envp = c_strings(spawn.env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, spawn.program.c_str(), &parts.actions, &parts.attr, argv.data(), envp.data());
  if (rc != 0) {
    ::close(master);
    fail(rc);
  }
  PtyProcess p;
  p.master = master;
  p.pid = pid;
  return p;
}

}  // namespace tarnel::platform
