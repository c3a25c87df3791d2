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
// the order they were queued (one FIFO drained by a single idle source), so
// events keep the order in which the core emitted them.
void post(std::function<void()> fn);

// Runs `fn` at once when called on the main thread, else queues it.
void run_or_post(std::function<void()> fn);

}  // namespace tarnel::main_thread
