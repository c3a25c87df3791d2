#include "peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "test_support.hpp"

namespace fs = std::filesystem;

namespace tarnel::test {

namespace {
const char* kPython = "/usr/bin/python3";

fs::path peers_dir() { return fs::path(TARNEL_SOURCE_DIR) / "tests" / "sftp" / "peers"; }
}  // namespace

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool capture_stdout) {
  int out[2] = {-1, -1}, in[2] = {-1, -1};
  if (capture_stdout) {
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  }
  pid_ = fork();
  if (pid_ == 0) {
    if (capture_stdout) {
      dup2(out[1], 1);
      dup2(in[0], 0);
    } else {
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
    }
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (capture_stdout) {
    close(out[1]);
    close(in[0]);
    out_fd_ = out[0];
    in_fd_ = in[1];
  }
}

Child::~Child() { stop(); }

void Child::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (in_fd_ >= 0) close(in_fd_);
  out_fd_ = in_fd_ = -1;
}

std::string Child::read_line(int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd p{out_fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return "";
    char buf[4096];
    auto n = read(out_fd_, buf, sizeof buf);
    if (n <= 0) return "";
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::send_line(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] auto n = write(in_fd_, l.data(), l.size());
}

int run_command(const std::vector<std::string>& argv, std::string* output) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The range the kernel takes ports from for outgoing connections and for
// servers that bind port 0.
std::pair<int, int> local_port_range() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int lo = 32768, hi = 60999;
  in >> lo >> hi;
  return {lo, hi};
}

bool can_bind(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A port picked outside the kernel's local range, so that no outgoing
// connection or port-0 server can take it between now and the server's own
// bind; the test processes running at once share the choice through a lock
// file per port, held until this process ends.
std::uint16_t free_port() {
  static std::mutex m;
  std::lock_guard lock(m);
  const auto [lo, hi] = local_port_range();
  const int first = lo > 11024 ? lo - 10000 : hi + 1;
  const int last = lo > 11024 ? lo - 1 : 65535;
  const int span = last - first + 1;
  const fs::path dir = "/tmp/tarnel-test-ports";
  std::error_code ec;
  fs::create_directories(dir, ec);
  ::chmod(dir.c_str(), 01777);
  const int start = static_cast<int>((static_cast<unsigned>(getpid()) * 7919u +
                                      static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count())) %
                                     static_cast<unsigned>(span));
  for (int i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(first + (start + i) % span);
    const auto file = dir / std::to_string(port);
    int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    if (!can_bind(port)) {
      ::close(fd);
      continue;
    }
    return port;  // the descriptor stays open: the lock lasts as long as the process
  }
  throw std::runtime_error("no free port below the local port range");
}

bool wait_port(std::uint16_t port, int timeout_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// ---- keys ----

// Whether a cached key folder can be used as it is: every private key whole
// (its armour's first and last lines), every public line of a key type, and
// authorized_keys holding a line per user key.
static bool key_folder_usable(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    auto priv = read_file(dir / n);
    if (priv.rfind("-----BEGIN ", 0) != 0 || priv.find("-----END ") == std::string::npos) return false;
    auto pub = read_file(dir / (std::string(n) + ".pub"));
    if (!(pub.rfind("ssh-", 0) == 0 || pub.rfind("ecdsa-", 0) == 0) || pub.back() != '\n') return false;
  }
  auto auth = read_file(dir / "authorized_keys");
  return std::count(auth.begin(), auth.end(), '\n') >= 5;
}

const KeySet& KeySet::get() {
  // Made once per build folder and shared by every test process (each test
  // case runs in a process of its own): RSA key generation is slow.
  static KeySet* keys = [] {
    auto* k = new KeySet();
    k->dir = fs::path(TARNEL_BINARY_DIR) / "tests" / "sftp-keys";
    auto names = {"host_ed25519", "host_rsa", "host_ecdsa", "user_ed25519", "user_rsa", "user_ecdsa",
                  "user_protected", "user_other", "user_pem_rsa"};
    std::vector<fs::path*> slots = {&k->host_ed25519, &k->host_rsa, &k->host_ecdsa, &k->user_ed25519,
                                    &k->user_rsa, &k->user_ecdsa, &k->user_protected, &k->user_other,
                                    &k->user_pem_rsa};
    std::size_t i = 0;
    for (const char* n : names) *slots[i++] = k->dir / n;
    if (key_folder_usable(k->dir, names)) return k;
    // A folder left unusable by an earlier run (a full disk writes empty
    // files) is moved aside whole, by one process, then made again.
    if (fs::exists(k->dir)) {
      auto aside = fs::path(TARNEL_BINARY_DIR) / "tests" / ("sftp-keys-bad-" + std::to_string(getpid()));
      std::error_code ec;
      fs::rename(k->dir, aside, ec);
      fs::remove_all(aside, ec);
    }
    auto tmp = fs::path(TARNEL_BINARY_DIR) / "tests" / ("sftp-keys-" + std::to_string(getpid()));
    fs::create_directories(tmp);
    auto gen = [&](const std::string& name, const std::string& type, const std::string& pass,
                   const std::vector<std::string>& more = {}) {
      auto p = tmp / name;
      std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", pass, "-C", name, "-f", p.string()};
      argv.insert(argv.end(), more.begin(), more.end());
      run_command(argv);
      return p;
    };
    gen("host_ed25519", "ed25519", "");
    gen("host_rsa", "rsa", "", {"-b", "2048"});
    gen("host_ecdsa", "ecdsa", "");
    gen("user_ed25519", "ed25519", "");
    gen("user_rsa", "rsa", "", {"-b", "2048"});
    gen("user_ecdsa", "ecdsa", "");
    gen("user_protected", "ed25519", "secret-phrase");
    gen("user_other", "ed25519", "");
    gen("user_pem_rsa", "rsa", "", {"-b", "2048", "-m", "PEM"});
    std::string auth;
    for (const char* n : {"user_ed25519", "user_rsa", "user_ecdsa", "user_protected", "user_pem_rsa"}) {
      auth += read_file(tmp / (std::string(n) + ".pub"));
    }
    write_file(tmp / "authorized_keys", auth);
    std::error_code ec;
    fs::rename(tmp, k->dir, ec);  // another process may have won the race
    if (ec) fs::remove_all(tmp, ec);
    return k;
  }();
  return *keys;
}

std::string KeySet::pub(const fs::path& key) { return read_file(key.string() + ".pub"); }

// ---- sshd ----

namespace {

// sshd gives a session's terminal to the group "tty". Run by an ordinary
// user, it may not where /dev/pts makes terminals with the user's own group
// (mounted without "gid=5") and the user is not in "tty": it then ends the
// session. Under nss_wrapper (LD_PRELOAD) it reads the user's own entry and
// groups from files that leave "tty" out, and keeps the terminal with the
// user's group, as on a system without that group. The sessions' shells
// get a fresh environment from sshd and read the real databases.
std::map<std::string, std::string> without_tty_group(const fs::path& dir) {
  const passwd* pw = getpwuid(getuid());
  if (!pw) return {};
  const std::string name = pw->pw_name;
  const gid_t primary = pw->pw_gid;
  std::ostringstream users;
  users << name << ":x:" << pw->pw_uid << ":" << primary << ":" << pw->pw_gecos << ":" << pw->pw_dir << ":"
        << pw->pw_shell << "\n";
  int count = 64;
  std::vector<gid_t> gids(static_cast<std::size_t>(count));
  if (getgrouplist(name.c_str(), primary, gids.data(), &count) < 0) {
    gids.resize(static_cast<std::size_t>(count));
    if (getgrouplist(name.c_str(), primary, gids.data(), &count) < 0) count = 0;
  }
  gids.resize(static_cast<std::size_t>(count));
  if (gids.empty()) gids.push_back(primary);
  std::ostringstream groups;
  for (gid_t g : gids) {
    const group* gr = getgrgid(g);
    std::string gname = gr ? gr->gr_name : "g" + std::to_string(g);
    if (gname == "tty") continue;
    groups << gname << ":x:" << g << ":" << name << "\n";
  }
  write_file(dir / "passwd", users.str());
  write_file(dir / "group", groups.str());
  return {{"LD_PRELOAD", "libnss_wrapper.so"},
          {"NSS_WRAPPER_PASSWD", (dir / "passwd").string()},
          {"NSS_WRAPPER_GROUP", (dir / "group").string()}};
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::string text;
  run_command({"pgrep", "-P", std::to_string(parent)}, &text);
  std::stringstream ss(text);
  pid_t p;
  while (ss >> p) out.push_back(p);
  return out;
}

}  // namespace

Sshd::Sshd() : Sshd(Options{}) {}

Sshd::Sshd(const Options& o) {
  const auto& keys = KeySet::get();
  dir_ = fresh_dir("sshd");
  root_ = dir_ / "root";
  fs::create_directories(root_);
  std::map<std::string, std::string> env;
  if (::geteuid() == 0) {
    // Run as root, sshd wants its privilege separation folder.
    std::error_code ec;
    fs::create_directories("/run/sshd", ec);
    if (ec) ADD_FAILURE() << "cannot make /run/sshd: " << ec.message();
  } else {
    env = without_tty_group(dir_);
  }
  port_ = free_port();
  std::ostringstream c;
  c << "Port " << port_ << "\nListenAddress 127.0.0.1\n";
  auto hk = o.host_keys.empty() ? std::vector<fs::path>{keys.host_ed25519, keys.host_rsa, keys.host_ecdsa}
                                : o.host_keys;
  for (const auto& k : hk) c << "HostKey " << k.string() << "\n";
  if (!o.host_key_algorithms.empty()) c << "HostKeyAlgorithms " << o.host_key_algorithms << "\n";
  c << "PidFile " << (dir_ / "sshd.pid").string() << "\n"
    << "AuthorizedKeysFile " << (keys.dir / "authorized_keys").string() << "\n"
    << "PermitRootLogin prohibit-password\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
    << "UsePAM no\nStrictModes no\nMaxSessions 50\nMaxStartups 100\nLogLevel VERBOSE\n"
    << "Subsystem sftp internal-sftp -l VERBOSE" << (o.sftp_args.empty() ? "" : " " + o.sftp_args) << "\n";
  // Sessions get a home of their own: the user's shell reads its start-up
  // files there, never the real home's (which may run anything, and slowly).
  // sshd takes the first SetEnv line only: a test's own gets the home added.
  auto home = dir_ / "home";
  fs::create_directories(home);
  bool set_env = false;
  for (auto e : o.extra) {
    if (!set_env && e.rfind("SetEnv ", 0) == 0) {
      set_env = true;
      if (e.find(" HOME=") == std::string::npos) e += " HOME=" + home.string();
    }
    c << e << "\n";
  }
  if (!set_env) c << "SetEnv HOME=" << home.string() << "\n";
  write_file(dir_ / "sshd_config", c.str());
  proc_ = std::make_unique<Child>(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f",
                                                           (dir_ / "sshd_config").string(), "-E",
                                                           (dir_ / "sshd.log").string()},
                                  env);
  if (!wait_port(port_)) ADD_FAILURE() << "sshd did not start: " << log();
}

Sshd::~Sshd() { proc_.reset(); }

std::string Sshd::log() const { return read_file(dir_ / "sshd.log"); }

std::string Sshd::user() const {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

std::vector<pid_t> Sshd::sessions() const { return children_of(proc_->pid()); }

void Sshd::signal_sessions(int sig) const {
  // Each connection's whole tree: for a user other than root the process
  // that holds the connection is a child of the privileged one, and outlives
  // it.
  auto all = sessions();
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (auto c : children_of(all[i])) all.push_back(c);
  }
  for (auto p : all) kill(p, sig);
}

// ---- agent ----

Agent::Agent() {
  auto dir = fresh_dir("agent");
  socket_ = (dir / "agent.sock").string();
  proc_ = std::make_unique<Child>(std::vector<std::string>{"/usr/bin/ssh-agent", "-D", "-a", socket_});
  for (int i = 0; i < 2000 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (const char* o = std::getenv("SSH_AUTH_SOCK")) {
    had_old_ = true;
    old_ = o;
  }
  setenv("SSH_AUTH_SOCK", socket_.c_str(), 1);
}

Agent::~Agent() {
  if (had_old_) setenv("SSH_AUTH_SOCK", old_.c_str(), 1);
  else unsetenv("SSH_AUTH_SOCK");
}

void Agent::add(const fs::path& key) {
  std::string out;
  int rc = run_command({"ssh-add", "-q", key.string()}, &out);
  EXPECT_EQ(rc, 0) << out;
}

// ---- asyncssh ----

namespace {

// Starts a server script of the peers folder with the test host key and
// authorized keys; it prints its port first.
std::unique_ptr<Child> start_ssh_peer(const std::string& script, const std::vector<std::string>& args,
                                      std::uint16_t& port) {
  const auto& keys = KeySet::get();
  std::vector<std::string> argv = {kPython, (peers_dir() / script).string(),
                                   "--host-key", keys.host_ed25519.string(),
                                   "--authorized-keys", (keys.dir / "authorized_keys").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto proc = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, true);
  auto line = proc->read_line(60000);
  port = static_cast<std::uint16_t>(std::atoi(line.c_str()));
  if (port == 0) ADD_FAILURE() << script << " did not start: " << line;
  return proc;
}

}  // namespace

AsyncSshd::AsyncSshd(const std::vector<std::string>& args) {
  root_ = fresh_dir("asyncssh");
  std::vector<std::string> all = {"--root", root_.string()};
  all.insert(all.end(), args.begin(), args.end());
  proc_ = start_ssh_peer("asyncssh_server.py", all, port_);
}

std::string AsyncSshd::control(const std::string& cmd) {
  proc_->send_line(cmd);
  return proc_->read_line();
}

HostileSftpd::HostileSftpd(const std::string& case_name) {
  proc_ = start_ssh_peer("hostile_sftp.py", {"--case", case_name}, port_);
}

std::string HostileSftpd::control(const std::string& cmd) {
  proc_->send_line(cmd);
  return proc_->read_line();
}

// ---- proxy ----

Proxy::Proxy(std::uint16_t target, int delay_ms) {
  proc_ = std::make_unique<Child>(
      std::vector<std::string>{kPython, (peers_dir() / "proxy.py").string(), std::to_string(target),
                               std::to_string(delay_ms)},
      std::map<std::string, std::string>{}, true);
  port_ = static_cast<std::uint16_t>(std::atoi(proc_->read_line().c_str()));
  if (port_ == 0) ADD_FAILURE() << "proxy did not start";
}

std::string Proxy::control(const std::string& cmd) {
  proc_->send_line(cmd);
  return proc_->read_line();
}

// ---- profile ----

Profile::Profile() {
  dir_ = fresh_dir("profile");
  if (const char* o = std::getenv("USERPROFILE")) {
    had_old_ = true;
    old_ = o;
  }
  setenv("USERPROFILE", dir_.c_str(), 1);
}

Profile::~Profile() {
  if (had_old_) setenv("USERPROFILE", old_.c_str(), 1);
  else unsetenv("USERPROFILE");
}

}  // namespace tarnel::test
