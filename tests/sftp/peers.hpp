#pragma once
// Real peers for the SFTP tests, started on loopback by the tests: OpenSSH's
// sshd, ssh-agent, a scriptable asyncssh server and a TCP proxy that can cut
// or freeze a live connection. Each process is stopped by its own id.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnel::test {

// A child process; stopped (SIGTERM, then SIGKILL) when destroyed.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool capture_stdout = false);
  ~Child();
  pid_t pid() const { return pid_; }
  // Reads one line of the child's standard output (capture_stdout).
  std::string read_line(int timeout_ms = 10000);
  // Writes a line to the child's standard input.
  void send_line(const std::string& line);
  void stop();

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  std::string buffered_;
};

// Runs a command to its end; returns its exit code. Fails the test on error.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr);

// A port no other test process or the kernel will hand out meanwhile.
std::uint16_t free_port();
// Waits until a TCP port on 127.0.0.1 accepts connections.
bool wait_port(std::uint16_t port, int timeout_ms = 10000);

// Keys made once per test program with ssh-keygen.
struct KeySet {
  std::filesystem::path dir;
  std::filesystem::path host_ed25519, host_rsa, host_ecdsa;   // server host keys
  std::filesystem::path user_ed25519, user_rsa, user_ecdsa;   // client keys (no pass phrase)
  std::filesystem::path user_protected;                       // client key with pass phrase
  std::filesystem::path user_other;                           // a key no server accepts
  std::filesystem::path user_pem_rsa;                         // PEM (PKCS#1) form
  static const KeySet& get();
  static std::string pub(const std::filesystem::path& key);   // the ".pub" line
};

// OpenSSH's sshd on 127.0.0.1 with its own configuration, host keys and
// authorized keys (every client key of KeySet but user_other).
class Sshd {
 public:
  struct Options {
    std::vector<std::filesystem::path> host_keys;  // default: all three
    std::string host_key_algorithms;               // empty: sshd's default
    std::vector<std::string> extra;                // more configuration lines
    std::string sftp_args;                         // more arguments of internal-sftp ("-P fsetstat")
  };
  Sshd();
  explicit Sshd(const Options& o);
  ~Sshd();
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& root() const { return root_; }  // a folder to play in
  std::string log() const;
  // Per-connection server processes (children of the listener).
  std::vector<pid_t> sessions() const;
  // Signals every process of every connection.
  void signal_sessions(int sig) const;
  std::string user() const;

 private:
  std::filesystem::path dir_, root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

// ssh-agent on a socket of its own; SSH_AUTH_SOCK is set while it lives.
class Agent {
 public:
  Agent();
  ~Agent();
  void add(const std::filesystem::path& key);
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_;
  std::string old_;
  bool had_old_ = false;
  std::unique_ptr<Child> proc_;
};

// The scriptable asyncssh server (tests/sftp/peers/asyncssh_server.py).
class AsyncSshd {
 public:
  explicit AsyncSshd(const std::vector<std::string>& args);
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& root() const { return root_; }
  // Sends a control command (see the script); returns its one-line answer.
  std::string control(const std::string& cmd);

 private:
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

// The server whose "sftp" subsystem is served by hand with the hostile
// cases (tests/sftp/peers/hostile_sftp.py); "" serves an empty folder.
class HostileSftpd {
 public:
  explicit HostileSftpd(const std::string& case_name);
  std::uint16_t port() const { return port_; }
  // Sends a control command (see the script); returns its one-line answer.
  std::string control(const std::string& cmd);

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

// A TCP proxy to a target port: "cut" closes every relayed connection,
// "freeze" stops relaying (sockets stay open), "thaw" resumes, "target N"
// sends new connections to port N, "blackhole" accepts and never relays.
class Proxy {
 public:
  explicit Proxy(std::uint16_t target, int delay_ms = 0);
  std::uint16_t port() const { return port_; }
  std::string control(const std::string& cmd);

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

// Points USERPROFILE (the known_hosts profile folder) at a fresh folder for
// the life of the object.
class Profile {
 public:
  Profile();
  ~Profile();
  std::filesystem::path known_hosts() const { return dir_ / ".ssh" / "known_hosts"; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::string old_;
  bool had_old_ = false;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& data);

}  // namespace tarnel::test
