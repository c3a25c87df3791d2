/*
 * Test helpers that run commands and wait for their replies. Harness sends a command through the
 * app's command table with a CatchSink that writes each reply into a shared Outcome, then drives
 * the GLib default main loop with pump_until until that Outcome is marked done. Because the
 * Outcome is held by a shared pointer, a reply that arrives after the wait has ended still writes
 * into live memory. The other functions inspect folders, extended attributes and peak memory,
 * build access-list values, rebuild this test program's command line, and cap file sizes while a
 * FileSizeLimit object exists.
 */
#include "test_support.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <thread>

#include "app/setup.hpp"
#include "lib/main_thread.hpp"

namespace tarnel::test {
namespace {

// Every reply is counted. Success sets ok, while a rejection leaves ok false and keeps only the
// error text.
class CatchSink : public ReplySink {
 public:
  explicit CatchSink(std::shared_ptr<Outcome> out) : out_(std::move(out)) {}
  void resolve(const std::string& json) override {
    note();
    out_->ok = true;
    out_->json = json;
  }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    note();
    out_->ok = true;
    out_->is_bytes = true;
    out_->bytes = std::move(bytes);
  }
  void reject(const std::string& text) override {
    note();
    out_->error = text;
  }

 private:
  // on_main_thread is ANDed over all replies, so one reply from another thread leaves it false.
  // replies lets a test see a duplicate answer.
  void note() {
    out_->done = true;
    ++out_->replies;
    out_->on_main_thread = out_->on_main_thread && main_thread::is_current();
  }
  std::shared_ptr<Outcome> out_;
};

// Returns a copy, so replies that come later do not change the result. On timeout it returns with
// done still false.
Outcome wait_for(const std::shared_ptr<Outcome>& out, std::chrono::milliseconds timeout) {
  pump_until([&] { return out->done; }, timeout);
  // Let a second (faulty) reply show itself.
  pump_until([] { return false; }, std::chrono::milliseconds(5));
  return *out;
}

}  // namespace

// With nothing ready, the loop sleeps until a source is (a call posted from
// another thread wakes it) or a short timer ends, for conditions that no
// source announces (a process gone, a file written). It never spins: a
// thread waking every millisecond on processors that are all busy kept the
// per-connection processes of the tests' OpenSSH server waiting for a
// processor for seconds (a handshake silent past its 15 s).
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  using std::chrono::steady_clock;
  // Each sleep lasts at most this long, so conditions that no source announces are rechecked every
  // 10 ms.
  constexpr std::chrono::milliseconds kRecheck{10};
  const auto end = steady_clock::now() + timeout;
  GMainContext* ctx = g_main_context_default();
  while (!done()) {
    const auto now = steady_clock::now();
    // Checking done() again means a condition that became true right at the deadline still counts
    // as met.
    if (now >= end) return done();
    // This iteration does not block. If it dispatched something, the loop checks again without
    // sleeping.
    if (g_main_context_iteration(ctx, FALSE)) continue;
    // Rounding up keeps a fraction from becoming a 0 ms timer. For example, 3.2 ms left gives 4
    // ms, and min with 10 ms keeps 4 ms.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::min(left, kRecheck).count()));
    // The timer exists only to wake the blocking iteration below. Its callback removes it after
    // one firing.
    g_source_set_callback(timer, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(timer, ctx);
    g_main_context_iteration(ctx, TRUE);
    // The iteration may have woken for another source before the timer fired. Destroying the timer
    // here keeps it from waking a later iteration.
    g_source_destroy(timer);
    g_source_unref(timer);
  }
  return true;
}

long peak_resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmHWM:    1234 kB". stol skips the leading spaces and stops at the
    // space before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// On Linux, writing 5 to clear_refs resets VmHWM to the present resident size.
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::filesystem::path fresh_dir(const std::string& name) {
  // The counter makes repeated names distinct, for example "x-1" and then "x-2".
  static int counter = 0;
  auto p = temp_root() / "t" / (name + "-" + std::to_string(++counter));
  std::filesystem::create_directories(p);
  return p;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

std::vector<std::string> staged_left(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // Because of the error_code overload, a folder that cannot be read yields no entries instead of
  // an exception.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    auto name = e.path().filename().string();
    if (name.starts_with(".tarnel-")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> self_argv(const std::string& filter, const std::map<std::string, std::string>& vars,
                                   bool unprivileged) {
  // test_main sees TARNEL_TEST_ROOT, reuses this root instead of making a new one, and leaves it
  // in place when the child ends.
  std::vector<std::string> argv = {"/usr/bin/env", "TARNEL_TEST_ROOT=" + temp_root().string()};
  for (const auto& [k, v] : vars) argv.push_back(k + "=" + v);
  if (unprivileged && ::geteuid() == 0) {
    for (const char* a : {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"}) argv.push_back(a);
  }
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_also_run_disabled_tests");
  argv.push_back("--gtest_filter=" + filter);
  return argv;
}

std::map<std::string, std::string> xattrs_of(const std::filesystem::path& p) {
  std::map<std::string, std::string> out;
  char names[4096];
  // Names come back separated by NUL bytes. A negative n (an error) skips the loop.
  ssize_t n = ::llistxattr(p.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    char value[4096];
    ssize_t v = ::lgetxattr(p.c_str(), names + at, value, sizeof value);
    out[names + at] = v < 0 ? "<unreadable>" : std::string(value, static_cast<std::size_t>(v));
  }
  return out;
}

// Layout: a 4-byte version 2, then for each entry a 2-byte tag, 2-byte permissions and 4-byte id,
// all in host byte order. One entry gives 4 + 8 = 12 bytes.
std::string acl_value(std::initializer_list<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t>> entries) {
  std::string v;
  auto put = [&](const void* p, std::size_t n) { v.append(static_cast<const char*>(p), n); };
  const std::uint32_t version = 2;
  put(&version, 4);
  for (auto [tag, perm, id] : entries) {
    put(&tag, 2);
    put(&perm, 2);
    put(&id, 4);
  }
  return v;
}

// Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of killing the process.
// Only the soft limit changes.
FileSizeLimit::FileSizeLimit(std::uint64_t bytes) {
  old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  rlimit l{};
  ::getrlimit(RLIMIT_FSIZE, &l);
  old_cur_ = l.rlim_cur;
  l.rlim_cur = bytes;
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &l), 0);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit l{};
  ::getrlimit(RLIMIT_FSIZE, &l);
  l.rlim_cur = old_cur_;
  ::setrlimit(RLIMIT_FSIZE, &l);
  ::signal(SIGXFSZ, old_handler_);
}

Harness::Harness() { assemble(app); }

Outcome Harness::call(const std::string& name, const Json& args,
                      std::chrono::milliseconds timeout) {
  auto out = std::make_shared<Outcome>();
  // For an unknown name, the Outcome is filled in here as a single error reply, so wait_for only
  // runs its short extra pump.
  if (!dispatch_command(app, name, args, WindowRef{}, std::make_unique<CatchSink>(out))) {
    out->done = true;
    out->replies = 1;
    out->error = unknown_command_text(name);
  }
  return wait_for(out, timeout);
}

std::shared_ptr<Outcome> Harness::send(const std::string& name, const Json& args) {
  auto out = std::make_shared<Outcome>();
  if (!dispatch_command(app, name, args, WindowRef{}, std::make_unique<CatchSink>(out))) {
    out->done = true;
    out->replies = 1;
    out->error = unknown_command_text(name);
  }
  return out;
}

Outcome Harness::call_from(const std::string& label, const std::string& name,
                           const Json& args) {
  auto out = std::make_shared<Outcome>();
  WindowRef window;
  window.label = label;
  if (!dispatch_command(app, name, args, window, std::make_unique<CatchSink>(out))) {
    out->done = true;
    out->replies = 1;
    out->error = unknown_command_text(name);
  }
  return wait_for(out, std::chrono::seconds(30));
}

Outcome Harness::call_text(const std::string& name, const std::string& args_text) {
  auto out = std::make_shared<Outcome>();
  // The dispatch result is not checked, so every answer comes through the sink.
  dispatch_text(app, name, args_text, WindowRef{}, std::make_unique<CatchSink>(out));
  return wait_for(out, std::chrono::seconds(30));
}

Json Harness::ok(const std::string& name, const Json& args) {
  auto o = call(name, args, reply_wait);
  EXPECT_TRUE(o.done) << name << ": no reply";
  EXPECT_TRUE(o.ok) << name << " failed: " << o.error;
  // A failure or a bytes reply gives a null Json instead of text to parse.
  if (!o.ok || o.is_bytes) return Json();
  return Json::parse(o.json);
}

std::string Harness::err(const std::string& name, const Json& args) {
  auto o = call(name, args, reply_wait);
  EXPECT_TRUE(o.done) << name << ": no reply";
  EXPECT_FALSE(o.ok) << name << " succeeded: " << o.json;
  return o.error;
}

}  // namespace tarnel::test
