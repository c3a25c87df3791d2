// The main thread's queue: calls queued from other threads run on the main
// thread in the order they were queued; one queued without a wake waits for
// the next wake; a drain lets the loop's other sources run before the calls
// queued while it ran.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/main_thread.hpp"
#include "test_support.hpp"

using namespace tarnel;

namespace {

// Dispatches the default context's ready sources until none is ready.
void run_ready() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

TEST(MainThread, QueuedCallsRunInOrderAndOnesQueuedWithoutAWakeWaitForOne) {
  run_ready();
  std::vector<int> ran;
  bool on_main = true;
  auto call = [&](int n) {
    return [&, n] {
      on_main = on_main && main_thread::is_current();
      ran.push_back(n);
    };
  };
  std::thread([&] {
    main_thread::post_unwoken(call(1));
    main_thread::post_unwoken(call(2));
  }).join();
  run_ready();
  EXPECT_TRUE(ran.empty()) << "ran without a wake";
  // A call posted from another thread wakes the main thread for everything
  // queued before it.
  std::thread([&] { main_thread::post(call(3)); }).join();
  ASSERT_TRUE(test::pump_until([&] { return ran.size() == 3; }, std::chrono::seconds(10)));
  std::thread([&] {
    main_thread::post_unwoken(call(4));
    main_thread::wake();
    // Nothing waits: a wake without calls does nothing.
    main_thread::wake();
  }).join();
  ASSERT_TRUE(test::pump_until([&] { return ran.size() == 4; }, std::chrono::seconds(10)));
  run_ready();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(on_main);
}

TEST(MainThread, CallsQueuedDuringADrainWaitForTheLoopsOtherSources) {
  run_ready();
  std::vector<std::string> order;
  main_thread::post([&] {
    order.push_back("first");
    main_thread::post([&] { order.push_back("queued meanwhile"); });
  });
  g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
    static_cast<std::vector<std::string>*>(p)->push_back("other source");
    return G_SOURCE_REMOVE;
  }, &order, nullptr);
  ASSERT_TRUE(test::pump_until([&] { return order.size() == 3; }, std::chrono::seconds(10)));
  // The idle source was ready with the first drain: it runs before the
  // call queued during that drain, whatever order the loop takes them in.
  EXPECT_EQ(order.back(), "queued meanwhile");
}

}  // namespace
