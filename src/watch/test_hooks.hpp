#pragma once
// Points inside the watcher's reader at which a test can act, compiled only
// into the test programs that define TARNEL_WATCH_TEST_HOOKS (tests/fs builds
// its own copy of the watcher with them); the program itself has none.
#ifndef TARNEL_WATCH_TEST_HOOKS
#error "the watcher's test hooks exist only in test builds"
#endif

#include <atomic>
#include <string>

namespace tarnel::watch_test_hooks {

// Called on the reader thread with the folder about to be watched as a
// missing folder's lookout, just before its watch is added.
extern std::atomic<void (*)(const std::string& folder)> before_lookout;

// While true, the reader reads nothing from the kernel's queue (it still
// ends when the watcher goes): changes queue up, and once the queue is full
// the kernel drops them, as while the process is too busy to read.
extern std::atomic<bool> hold_reads;

}  // namespace tarnel::watch_test_hooks
