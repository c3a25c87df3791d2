// The thread pools that run the commands' work: a job never waits behind
// another while the pool may start a thread for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "lib/runtime.hpp"

using namespace tarnel;
using namespace std::chrono_literals;

TEST(ThreadPool, JobsSpawnedTogetherBesideOneIdleWorkerDoNotWaitBehindABlockedOne) {
  // Pools live as long as the process (their workers are detached).
  auto& pool = *new ThreadPool("test");
  // One worker, idle.
  std::promise<void> first;
  pool.spawn([&] { first.set_value(); });
  first.get_future().wait();
  for (int i = 0; i < 200 && pool.threads() != 1; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(pool.threads(), 1u);

  // A job that blocks until told (a command waiting on a program), then one
  // spawned right after it: both were counted on the one idle worker.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> second;
  auto second_ran = second.get_future();
  pool.spawn([released] { released.wait(); });
  pool.spawn([&] { second.set_value(); });
  const bool ran = second_ran.wait_for(10s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(ran) << "the second job waited behind the blocked one";
  if (!ran) second_ran.wait();
}
