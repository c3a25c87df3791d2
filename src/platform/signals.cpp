/*
 * Ignores SIGXFSZ and SIGPIPE process-wide, so failing writes return their errors rather than
 * ending the process.
 */
#include "platform/signals.hpp"

#include <signal.h>

namespace tarnel::platform {

void ignore_write_signals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int sig : {SIGXFSZ, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
}

}  // namespace tarnel::platform
