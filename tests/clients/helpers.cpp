/*
 * Implements the client-area test helpers: running outside commands through a shell with fed
 * input, the keyring through secret-tool, a keyring daemon restart found over the session bus,
 * reruns of this test program on one filter, and listings of the data folder. The keyring, restart
 * and rerun helpers all go through run. restart_keyring chains a bus lookup of the daemon's
 * process, polling until it ends, a new start, and polling until a store succeeds.
 * ClientsTest::SetUp removes the two data files before each case.
 */
#include "helpers.hpp"

#include <gio/gio.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "fs/data_files.hpp"
#include "platform/folders.hpp"

namespace tarnel::test {

std::filesystem::path data_dir() { return folders::data_dir(); }

// Each argument is quoted with g_shell_quote, so the shell sees it as one literal word; the input
// goes through a file in a fresh folder redirected to stdin, and 2>&1 merges standard error into
// the output.
Run run(const std::vector<std::string>& argv, const std::string& input) {
  auto dir = fresh_dir("run");
  auto in_path = dir / "in";
  write_file(in_path, input);
  std::string cmd;
  for (const auto& a : argv) {
    gchar* q = g_shell_quote(a.c_str());
    cmd += q;
    cmd += ' ';
    g_free(q);
  }
  cmd += "< '" + in_path.string() + "' 2>&1";
  Run r;
  FILE* f = popen(cmd.c_str(), "r");
  // When popen fails, the status stays -1 and the output empty.
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  // A command ended by a signal also reports -1.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::filesystem::remove_all(dir);
  return r;
}

std::optional<std::string> keyring_lookup(const std::string& service,
                                          const std::string& account) {
  auto r = run({"secret-tool", "lookup", "service", service, "account", account});
  // Any non-zero exit, such as an entry that is not found, gives nullopt.
  if (r.status != 0) return std::nullopt;
  return r.out;
}

void keyring_store(const std::string& service, const std::string& account,
                   const std::string& secret) {
  // The secret goes in on stdin, so it never appears among the arguments.
  auto r = run({"secret-tool", "store", "--label=test", "service", service, "account", account},
               secret);
  ASSERT_EQ(r.status, 0) << r.out;
}

namespace {

// A call to the bus itself on a connection of the helper's own (the core's
// shared connection is left as it is); nullptr when the call fails.
GVariant* bus_call(const char* method, GVariant* args) {
  // Without a session bus address there is nothing to connect to, and the caller gets nullptr.
  const char* address = getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return nullptr;
  // These flags make the connection authenticate and register with the bus daemon, which a call to
  // org.freedesktop.DBus needs.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (!bus) return nullptr;
  // NO_AUTO_START keeps the query from starting any service; an error or the 10-second timeout
  // gives a null reply.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, nullptr);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return reply;
}

// The process that owns the Secret Service's name, or 0.
pid_t keyring_pid() {
  GVariant* reply = bus_call("GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"));
  if (!reply) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool process_ended(pid_t pid) {
  // Signal 0 only probes for the process: ESRCH means it is gone, while other errors, such as
  // EPERM, count as still running.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state letter follows the last ") ", since the command name inside the parentheses may
  // itself contain ") ".
  auto end = stat.rfind(") ");
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z';
}

// Polls `done` every 20 ms for up to 30 s (a guard against a hang only).
bool wait_for(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

void restart_keyring() {
  // The steps run in order: find the owner, send SIGTERM, wait for it to end, start a new daemon,
  // then probe.
  pid_t old = keyring_pid();
  ASSERT_GT(old, 0) << "no keyring daemon on this bus";
  ASSERT_EQ(::kill(old, SIGTERM), 0);
  ASSERT_TRUE(wait_for([&] { return process_ended(old); })) << "the keyring daemon did not end";
  const char* root = getenv("TARNEL_TEST_ROOT");
  ASSERT_NE(root, nullptr);
  std::string password = read_file(std::filesystem::path(root) / "keyring-password");
  ASSERT_FALSE(password.empty());
  // As the wrapper starts it: the same environment, keyring folder and password.
  auto started = run({"gnome-keyring-daemon", "--unlock", "--components=secrets"}, password);
  ASSERT_EQ(started.status, 0) << started.out;
  // Answering and unlocked: a store from a new client goes through.
  ASSERT_TRUE(wait_for([] {
    // A store is retried until one succeeds, which shows the new daemon both answers and is
    // unlocked.
    Run r = run({"secret-tool", "store", "--label=probe", "service", "tarnel-probe", "account", "probe"}, "x");
    return r.status == 0;
  })) << "the restarted keyring does not answer";
  // The probe entry is removed so that it does not stay in the keyring.
  run({"secret-tool", "clear", "service", "tarnel-probe", "account", "probe"});
  pid_t now = keyring_pid();
  ASSERT_GT(now, 0);
  // A different process id shows the name now belongs to a new daemon.
  ASSERT_NE(now, old);
}

// Unsets come before assignments because env reads its options first; for example
// {{"A",""},{"B","1"}} gives env -u A B=1 <this program> followed by the gtest flags.
Run run_self(const std::string& filter, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {"env"};
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      argv.push_back("-u");
      argv.push_back(k);
    }
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) argv.push_back(k + "=" + v);
  }
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_also_run_disabled_tests");
  argv.push_back("--gtest_filter=" + filter);
  return run(argv);
}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    // Only the folder's own entries are checked, not those in subfolders.
    if (fs::is_data_temp_name(name)) out.push_back(name);
  }
  return out;
}

bool any_file_contains(const std::filesystem::path& dir, const std::string& needle) {
  std::error_code ec;
  // With the error_code form, a folder that cannot be opened or walked ends the search with false
  // instead of throwing.
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

void ClientsTest::SetUp() {
  std::error_code ec;
  // Passing an error_code means a file that is already missing is not an error.
  for (const char* name : {"clients.json", "cles.json"}) {
    std::filesystem::remove(data_dir() / name, ec);
  }
}

}  // namespace tarnel::test
