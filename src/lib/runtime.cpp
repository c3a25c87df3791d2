#include "lib/runtime.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include "platform/thread_priority.hpp"

namespace tarnel {

ThreadPool::~ThreadPool() {
  // Pools live until the process ends; workers are detached and simply stop
  // taking jobs.
  std::lock_guard lock(mutex_);
  stopping_ = true;
  cv_.notify_all();
}

void ThreadPool::spawn(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  // An idle worker counts for one waiting job: one woken a moment ago and
  // not yet running is still counted idle, and a second job handed to it
  // would wait behind the first (behind a command blocked on a program, for
  // as long as that lasts).
  if (idle_ >= jobs_.size() || (max_threads_ > 0 && threads_ >= max_threads_)) {
    cv_.notify_one();
    return;
  }
  ++threads_;
  // Workers outlive the job that asked for them: they keep the program's
  // priority even when that job's thread runs lower.
  platform::start_thread([this] { worker(); });
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void ThreadPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!jobs_.empty()) {
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woke = cv_.wait_for(lock, std::chrono::seconds(30),
                             [this] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!woke) break;
  }
  --threads_;
}

void SerialQueue::post(std::function<void()> job) {
  std::lock_guard lock(mutex_);
  jobs_.push_back(std::move(job));
  if (running_) return;
  running_ = true;
  pool_.spawn([this] { drain(); });
}

void SerialQueue::drain() {
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(mutex_);
      if (jobs_.empty()) {
        running_ = false;
        return;
      }
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

SerialQueue& serial_queue(const std::string& name) {
  static std::mutex mutex;
  static auto* queues = new std::map<std::string, std::unique_ptr<SerialQueue>>;
  std::lock_guard lock(mutex);
  auto& queue = (*queues)[name];
  if (!queue) queue = std::make_unique<SerialQueue>(blocking_pool());
  return *queue;
}

ThreadPool& task_runtime() {
  static auto* pool = new ThreadPool("tasks");
  return *pool;
}

ThreadPool& blocking_pool() {
  static auto* pool = new ThreadPool("blocking");
  return *pool;
}

}  // namespace tarnel
