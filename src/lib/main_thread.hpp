#pragma once
// The main thread is the thread that runs GLib's default main context: the
// window's event loop in the program, the test host's loop in tests. Every
// reply and every event reaches the page from it.
#include <functional>

namespace tarnel::main_thread {

// Marks the calling thread as the main thread. Called once by the program (or
// a test) before its loop runs.
void adopt();

bool is_current();

// Queues `fn` to run on the main thread. Calls queued from any threads run in
// the order they were queued (one FIFO drained by a single source of the
// default context), so events keep the order in which the core emitted them.
void post(std::function<void()> fn);

// Queues `fn` like `post` without waking the main thread: a thread that
// queues many calls in a row (a terminal's output) wakes it once for several
// with `wake`, and must call `wake` before it waits for anything. A main
// thread that is draining the queue already takes them without a wake.
void post_unwoken(std::function<void()> fn);

// Wakes the main thread when calls wait in the queue and it has not been
// told of them.
void wake();

// Runs `fn` at once when called on the main thread, else queues it.
void run_or_post(std::function<void()> fn);

}  // namespace tarnel::main_thread
