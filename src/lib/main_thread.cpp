#include "lib/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

namespace tarnel::main_thread {
namespace {

std::mutex g_mutex;
std::deque<std::function<void()>> g_queue;
bool g_scheduled = false;
std::atomic<std::thread::id> g_main_id{};

gboolean drain(gpointer) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(g_mutex);
      if (g_queue.empty()) {
        g_scheduled = false;
        return G_SOURCE_REMOVE;
      }
      fn = std::move(g_queue.front());
      g_queue.pop_front();
    }
    fn();
  }
}

}  // namespace

void adopt() { g_main_id = std::this_thread::get_id(); }

bool is_current() { return g_main_id.load() == std::this_thread::get_id(); }

void post(std::function<void()> fn) {
  std::lock_guard lock(g_mutex);
  g_queue.push_back(std::move(fn));
  if (!g_scheduled) {
    g_scheduled = true;
    GSource* src = g_idle_source_new();
    g_source_set_priority(src, G_PRIORITY_DEFAULT);
    g_source_set_callback(src, drain, nullptr, nullptr);
    g_source_attach(src, g_main_context_default());
    g_source_unref(src);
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
