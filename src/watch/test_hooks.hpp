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

}  // namespace tarnel::watch_test_hooks
