#pragma once
// The signals a write raises, ignored for the whole program: a write past
// the file size limit (SIGXFSZ) or into a pipe or socket whose other end
// closed (SIGPIPE) then fails with its error (EFBIG, EPIPE) and the step's
// own failure path runs (a save keeps the old file), where the signal's
// default action would end the process with every tab and session. Child
// processes get the default actions back (platform/process, platform/pty).
namespace tarnel::platform {

// Called first thing by every program of the core (window, test host,
// tests) and again by the setup step.
void ignore_write_signals();

}  // namespace tarnel::platform
