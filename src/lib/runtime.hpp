#pragma once
// The task runtime of asynchronous commands and its blocking pool.
//
// Both are elastic thread pools: an idle worker takes the next job, and a new
// worker starts when none is idle, so a task waiting a long time (a server
// reconnection, a panel command with a one-hour limit) never starves the
// others. Idle workers end after a while. A pool given a ceiling starts no
// more workers than that; further jobs wait their turn.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>

namespace tarnel {

class ThreadPool {
 public:
  explicit ThreadPool(std::string name, std::size_t max_threads = 0)
      : name_(std::move(name)), max_threads_(max_threads) {}
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void spawn(std::function<void()> job);

  // Runs `fn` on the pool and waits for its value (or its exception).
  template <class F>
  auto run(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(fn));
    auto fut = task->get_future();
    spawn([task] { (*task)(); });
    return fut.get();
  }

  std::size_t threads() const;

 private:
  void worker();

  std::string name_;
  std::size_t max_threads_;  // 0: no ceiling
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

// The two pools shared by every command.
ThreadPool& task_runtime();
ThreadPool& blocking_pool();

// Runs its jobs one at a time, in the order they were posted, on a pool:
// work that must not overtake earlier work of its kind (the changes to one
// data file and its keyring entries, as the page sends them). A job waiting
// here holds no thread; the one running holds one worker of the pool, which
// starts others for the rest of the pool's work. A job must not throw, nor
// wait for a later job of its own queue.
class SerialQueue {
 public:
  explicit SerialQueue(ThreadPool& pool) : pool_(pool) {}
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> job);

 private:
  void drain();

  ThreadPool& pool_;
  std::mutex mutex_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;  // a drain is on the pool or about to start there
};

// The queue of that name on the blocking pool, made at its first use; it
// lives until the process ends.
SerialQueue& serial_queue(const std::string& name);

// Runs blocking work (files, sockets) on the blocking pool from inside a task.
template <class F>
auto blocking(F&& fn) {
  return blocking_pool().run(std::forward<F>(fn));
}

}  // namespace tarnel
