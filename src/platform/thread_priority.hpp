#pragma once
// The share of the processors a thread gets when they are all busy.
//
// A thread's priority can be lowered but never raised again, and threads
// inherit it from the thread that starts them. Threads that outlive the
// work that started them (a connection's I/O thread, a pool's workers) are
// therefore started through `start_thread`, which gives them the program's
// own priority whatever the caller's.
#include <functional>
#include <thread>

namespace tarnel::platform {

// Lowers the calling thread's scheduling priority by `steps` nice levels
// (to at most the lowest). Other threads keep theirs. When the system
// refuses, the priority stays as it was.
void lower_thread_priority(int steps);

// The calling thread's nice level.
int thread_nice();

// Remembers the calling thread's priority as the program's own and starts
// the thread that starts threads for callers whose priority was lowered.
// Called once, before any thread lowers its priority; later calls do
// nothing.
void keep_program_priority();

// Starts `run` on a new detached thread at the program's own priority and
// answers its id. A caller at that priority starts it itself; a caller whose
// priority was lowered has it started for it, and waits. Throws
// std::system_error when no thread can be started, as std::thread does.
std::thread::id start_thread(std::function<void()> run);

}  // namespace tarnel::platform
