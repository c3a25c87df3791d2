#include "platform/thread_priority.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>

namespace tarnel::platform {

namespace {

// On Linux a thread is a task of its own: its id names it alone here.
id_t self() { return static_cast<id_t>(::gettid()); }

// Starts threads on behalf of threads whose priority was lowered, from a
// thread that kept the program's own. Lives until the process ends.
class Starter {
 public:
  explicit Starter(int nice) : nice_(nice) {}

  int nice() const { return nice_; }

  std::thread::id start(std::function<void()> run) {
    Job job{std::move(run), {}};
    auto answer = job.started.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    cv_.notify_one();
    return answer.get();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !jobs_.empty(); });
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      try {
        std::thread t(std::move(job.run));
        auto id = t.get_id();
        t.detach();
        job.started.set_value(id);
      } catch (...) {
        job.started.set_exception(std::current_exception());
      }
      lock.lock();
    }
  }

 private:
  struct Job {
    std::function<void()> run;
    std::promise<std::thread::id> started;
  };

  const int nice_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
};

std::atomic<Starter*> g_starter{nullptr};

// The calling thread's nice level; nothing when the system does not say
// (-1 is also a valid level, told apart by errno).
std::optional<int> read_nice() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, self());
  if (nice == -1 && errno != 0) return std::nullopt;
  return nice;
}

}  // namespace

int thread_nice() { return read_nice().value_or(0); }

void lower_thread_priority(int steps) {
  if (auto nice = read_nice()) ::setpriority(PRIO_PROCESS, self(), std::min(19, *nice + steps));
}

void keep_program_priority() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto* starter = new Starter(thread_nice());
    std::thread([starter] { starter->serve(); }).detach();
    g_starter.store(starter);
  });
}

std::thread::id start_thread(std::function<void()> run) {
  auto* starter = g_starter.load();
  if (starter && thread_nice() > starter->nice()) return starter->start(std::move(run));
  std::thread t(std::move(run));
  auto id = t.get_id();
  t.detach();
  return id;
}

}  // namespace tarnel::platform
