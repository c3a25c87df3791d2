#include "lib/main_thread.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace tarnel::main_thread {
namespace {

// The queue is drained by one source of the default context that stays
// attached for the life of the process; a thread that queues a call wakes
// it through an eventfd. The descriptor is written only when the main thread
// has not been told yet (`g_signalled`): the write that wakes a sleeping
// thread is most of the cost of a call from another thread.
std::mutex g_mutex;
std::vector<std::function<void()>> g_queue;
bool g_signalled = false;  // the eventfd holds a count, or a drain runs
int g_fd = -1;
std::atomic<std::thread::id> g_main_id{};

void signal_fd() {
  std::uint64_t one = 1;
  while (::write(g_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

gboolean drain(gint, GIOCondition, gpointer) {
  std::uint64_t count;
  while (::read(g_fd, &count, sizeof count) < 0 && errno == EINTR) {
  }
  // Runs what was queued before this drain began, then lets the loop's
  // other sources run before what was queued meanwhile: a thread that
  // queues faster than the calls run does not hold the window still.
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(g_mutex);
    batch.swap(g_queue);
  }
  for (auto& fn : batch) fn();
  std::lock_guard lock(g_mutex);
  if (g_queue.empty()) {
    g_signalled = false;
  } else {
    signal_fd();
  }
  return G_SOURCE_CONTINUE;
}

// Attaches the draining source on first use, under `g_mutex`.
void ensure_source() {
  if (g_fd >= 0) return;
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  g_fd = fd;
  GSource* src = g_unix_fd_source_new(fd, G_IO_IN);
  g_source_set_priority(src, G_PRIORITY_DEFAULT);
  g_source_set_callback(src, G_SOURCE_FUNC(drain), nullptr, nullptr);
  g_source_attach(src, g_main_context_default());
  g_source_unref(src);
}

void enqueue(std::function<void()> fn, bool wake_now) {
  std::lock_guard lock(g_mutex);
  ensure_source();
  g_queue.push_back(std::move(fn));
  if (wake_now && !g_signalled) {
    g_signalled = true;
    signal_fd();
  }
}

}  // namespace

void adopt() { g_main_id = std::this_thread::get_id(); }

bool is_current() { return g_main_id.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) { enqueue(std::move(fn), true); }

void post_unwoken(std::function<void()> fn) { enqueue(std::move(fn), false); }

void wake() {
  std::lock_guard lock(g_mutex);
  if (!g_signalled && !g_queue.empty()) {
    g_signalled = true;
    signal_fd();
  }
}

void run_or_post(std::function<void()> fn) {
  if (is_current()) {
    fn();
  } else {
    post(std::move(fn));
  }
}

}  // namespace tarnel::main_thread
