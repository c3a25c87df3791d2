// Remote terminals: shells on session channels of a client's SSH connection,
// against OpenSSH's sshd and a scriptable asyncssh server.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "lib/base64.hpp"
#include "pty/output_flow.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"
#include "sftp_fixture.hpp"
#include "sshterm/ssh_terms.hpp"
#include "../pty/term_args.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

const char* kPython = "/usr/bin/python3";

// The fake shell server (peers/shell_server.py).
class ShellServer {
 public:
  explicit ShellServer(std::vector<std::string> more = {}) {
    const auto& keys = KeySet::get();
    auto root = fresh_dir("shell-server");
    std::vector<std::string> argv = {kPython,
                                     (sfs::path(TARNEL_SOURCE_DIR) / "tests/sshterm/peers/shell_server.py").string(),
                                     "--host-key", keys.host_ed25519.string(), "--authorized-keys",
                                     (keys.dir / "authorized_keys").string(), "--root", root.string()};
    argv.insert(argv.end(), more.begin(), more.end());
    proc_ = std::make_unique<Child>(argv, std::map<std::string, std::string>{}, true);
    port_ = static_cast<std::uint16_t>(std::atoi(proc_->read_line(60000).c_str()));
    if (port_ == 0) ADD_FAILURE() << "shell server did not start";
  }
  std::uint16_t port() const { return port_; }
  std::string log() {
    proc_->send_line("log");
    return proc_->read_line();
  }

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> proc_;
};

// sshd whose sessions keep their HOME (and so their shell history) in a
// temporary folder.
Sshd::Options sshd_options(const sfs::path& home, std::vector<std::string> more = {}) {
  Sshd::Options o;
  o.extra = {"SetEnv HOME=" + home.string() + " HISTFILE=/dev/null", "PrintMotd no",
             "PrintLastLog no"};
  o.extra.insert(o.extra.end(), more.begin(), more.end());
  return o;
}

Json open_args(std::uint32_t conn, std::optional<std::string> dir, unsigned cols = 80, unsigned rows = 24) {
  Json a = Json::object();
  a["conn"] = conn;
  a["cols"] = cols;
  a["rows"] = rows;
  a["dir"] = dir ? Json(*dir) : Json(nullptr);
  return a;
}

struct Seen {
  std::string output;
  int exits = 0;
};

Seen seen(const Harness& h, std::uint32_t id) {
  Seen s;
  for (const auto& [name, payload] : h.shell.events) {
    auto j = Json::parse(payload);
    if (name == "ssh-data" && j["id"] == id) {
      EXPECT_EQ(j.begin().key(), "id");
      s.output += base64::decode_strict(j["data"].get<std::string>()).value_or("<bad base64>");
      EXPECT_EQ(s.exits, 0) << "output after ssh-exit";
    } else if (name == "ssh-exit" && j == id) {
      ++s.exits;
    }
  }
  return s;
}

bool wait_output(Harness& h, std::uint32_t id, const std::string& text, int seconds = 10) {
  return pump_until([&] { return seen(h, id).output.find(text) != std::string::npos; },
                    std::chrono::seconds(seconds));
}

bool wait_exit(Harness& h, std::uint32_t id, int seconds = 10) {
  return pump_until([&] { return seen(h, id).exits > 0; }, std::chrono::seconds(seconds));
}

// Waits until the output holds `text`, acknowledging it as it comes, as the
// page does once its emulator has parsed it; `told` counts the bytes
// acknowledged so far.
bool wait_output_acknowledged(Harness& h, std::uint32_t id, const std::string& text, std::size_t& told) {
  return pump_until([&] {
    auto s = seen(h, id);
    if (s.output.size() > told) {
      h.send("ssh_term_ack", ack_arg(id, s.output.size() - told));
      told = s.output.size();
    }
    return text.empty() ? s.exits > 0 : s.output.find(text) != std::string::npos;
  });
}

// The number the shell printed after "PID=" (typed as "P''ID=$$", so that
// the echoed command line does not hold it), or 0.
pid_t shell_pid(const std::string& out) {
  auto at = out.find("PID=");
  return at == std::string::npos ? 0 : static_cast<pid_t>(std::atol(out.c_str() + at + 4));
}

// What a process has written so far ("wchar" of /proc/<pid>/io), or -1.
long long written_by(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("wchar: ", 0) == 0) return std::stoll(line.substr(7));
  }
  return -1;
}

// What a process has written once it has stopped writing for a moment (the
// server no longer reads its terminal), or -1 when it did not stop.
long long written_once_stopped(pid_t pid) {
  long long written = -1;
  bool stopped = pump_until(
      [&] {
        auto before = written_by(pid);
        pump_until([] { return false; }, std::chrono::milliseconds(300));
        written = written_by(pid);
        return before >= 0 && written == before;
      },
      std::chrono::seconds(20));
  return stopped ? written : -1;
}

// Runs `command` in the remote shell; answers what it printed after `mark`
// at the start of a line (the echoed command line has "echo " before it).
std::string ask(Harness& h, std::uint32_t id, const std::string& mark, const std::string& command) {
  h.ok("ssh_term_write", write_arg(id, "echo " + mark + "=" + command + "\n"));
  std::optional<std::string> answer;
  pump_until([&] {
    auto out = seen(h, id).output;
    for (auto at = out.find(mark + "="); at != std::string::npos; at = out.find(mark + "=", at + 1)) {
      if (at == 0 || (out[at - 1] != '\r' && out[at - 1] != '\n')) continue;
      auto end = out.find('\r', at);
      if (end == std::string::npos) return false;
      at += mark.size() + 1;
      answer = out.substr(at, end - at);
      return true;
    }
    return false;
  });
  return answer.value_or("<no answer: " + seen(h, id).output + ">");
}

std::uint32_t open_term(Harness& h, const Json& args) { return h.ok("ssh_term_open", args).get<std::uint32_t>(); }

TEST(SshTerm, ShellLineQuotesTheFolder) {
  struct Case {
    std::optional<std::string> dir;
    std::optional<std::string> line;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"/srv/a'b", "cd '/srv/a'\\''b' 2>/dev/null; exec \"$SHELL\" -l"},
      {"/x/$(id)\n;rm", "cd '/x/$(id)\n;rm' 2>/dev/null; exec \"$SHELL\" -l"},
  };
  for (const auto& c : cases) EXPECT_EQ(sshterm::shell_cd_line(c.dir), c.line) << c.dir.value_or("null");
}

TEST(SshTerm, FoldersAreEnteredAsTypedAndNothingElseRuns) {
  auto home = fresh_dir("remote-home");
  Sshd d(sshd_options(home));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  auto base = sfs::canonical(d.root()).string();
  auto probe = base + "/ran";
  auto odd = base + "/a'b $(touch " + probe + ")\"`touch " + probe + "`";
  sfs::create_directories(odd);
  // Where sshd starts the shell: the user's home, or "/" for a user whose
  // home does not exist (the shell starts there all the same).
  std::error_code no_home;
  auto login = sfs::canonical(getpwuid(getuid())->pw_dir, no_home).string();
  if (no_home) login = "/";
  struct Case {
    std::optional<std::string> dir;
    std::string pwd;
    bool shell;  // "shell" rather than "exec"
  } cases[] = {
      {odd, odd, false},
      {base + "/missing", login, false},
      {base + "/missing\ntouch " + probe, login, false},
      {"-P", sfs::canonical(home).string(), false},  // "cd -P": the shell's HOME
      {std::nullopt, login, true},
      {"", login, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto id = open_term(h, open_args(conn, c.dir));
    EXPECT_EQ(ask(h, id, "P" + std::to_string(++n), "$(pwd -P)"), c.pwd) << c.dir.value_or("null");
    EXPECT_EQ(ask(h, id, "T" + std::to_string(n), "$TERM"), "xterm-256color");
    h.ok("ssh_term_close", id_arg(id));
    EXPECT_TRUE(wait_exit(h, id));
    EXPECT_FALSE(sfs::exists(probe)) << c.dir.value_or("null");
  }
  auto log = d.log();
  auto count = [&](const std::string& what) {
    std::size_t k = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++k;
    return k;
  };
  EXPECT_EQ(count("Starting session: shell on"), 2u) << log;
  EXPECT_EQ(count("Starting session: command on"), 4u) << log;
}

TEST(SshTerm, RefusedTerminalStillOpensAndStandardErrorArrivesAsData) {
  Sshd d(sshd_options(fresh_dir("remote-home"), {"PermitTTY no"}));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  auto id = open_term(h, open_args(conn, std::nullopt));
  h.ok("ssh_term_write", write_arg(id, "echo OUT-$((1+1)); echo ERR-$((2+2)) >&2\n"));
  EXPECT_TRUE(wait_output(h, id, "OUT-2\n"));
  EXPECT_TRUE(wait_output(h, id, "ERR-4\n"));
  h.ok("ssh_term_write", write_arg(id, "exit\n"));
  EXPECT_TRUE(wait_exit(h, id));
  // Ended but not closed: the terminal is still found.
  EXPECT_NE(h.call("ssh_term_write", write_arg(id, "x")).error, "Terminal fermé");
  EXPECT_TRUE(h.ok("ssh_term_close", id_arg(id)).is_null());
  EXPECT_TRUE(h.ok("ssh_term_close", id_arg(id)).is_null());
  EXPECT_EQ(h.err("ssh_term_write", write_arg(id, "x")), "Terminal fermé");
  EXPECT_EQ(h.err("ssh_term_resize", resize_arg(id, 10, 10)), "Terminal fermé");
  EXPECT_EQ(seen(h, id).exits, 1);
}

TEST(SshTerm, TerminalTypeSizeWindowChangesAndEndOfFileBeforeClose) {
  ShellServer srv;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto id = open_term(h, open_args(conn, std::nullopt, 100, 30));
  EXPECT_TRUE(wait_output(h, id, "TERM=xterm-256color SIZE=100x30\r\n"));
  EXPECT_TRUE(h.ok("ssh_term_resize", resize_arg(id, 132, 43)).is_null());
  EXPECT_TRUE(wait_output(h, id, "SIZE=132x43\r\n"));
  // Long input goes whole and in order.
  std::string big;
  for (int i = 0; big.size() < 100000; ++i) big += std::to_string(i) + ",";
  h.ok("ssh_term_write", write_arg(id, big + "\n"));
  EXPECT_TRUE(wait_output(h, id, "ECHO:" + big + "\r\n"));
  // Keystrokes sent one after the other, without waiting for each answer,
  // reach the shell in the order they were typed.
  std::string typed;
  std::vector<std::shared_ptr<Outcome>> sent;
  for (int i = 0; i < 300; ++i) {
    auto key = std::to_string(i) + ";";
    typed += key;
    sent.push_back(h.send("ssh_term_write", write_arg(id, key)));
  }
  sent.push_back(h.send("ssh_term_write", write_arg(id, "\n")));
  EXPECT_TRUE(wait_output(h, id, "ECHO:" + typed + "\r\n"));
  for (auto& o : sent) EXPECT_TRUE(o->done && o->ok) << o->error;
  h.ok("ssh_term_close", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
  // The server saw the end-of-file before the close took the channel away.
  std::string log;
  EXPECT_TRUE(pump_until([&] { return (log = srv.log()) == "term=xterm-256color|shell|eof-in|closed"; })) << log;
}

TEST(SshTerm, EndOfFileAloneKeepsTheTerminalUntilTheClose) {
  ShellServer srv;
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto id = open_term(h, open_args(conn, std::nullopt));
  ASSERT_TRUE(wait_output(h, id, "SIZE="));
  h.ok("ssh_term_write", write_arg(id, "eof\n"));
  ASSERT_TRUE(wait_output(h, id, "bye\r\n"));
  // The server has sent its end-of-file; a later message still arrives on
  // the connection (an SFTP listing), and the terminal has not ended.
  h.ok("sftp_list", conn_path(conn, "/"));
  EXPECT_EQ(seen(h, id).exits, 0);
  h.ok("ssh_term_close", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
  EXPECT_EQ(seen(h, id).exits, 1);
  std::string log;
  EXPECT_TRUE(pump_until([&] { return (log = srv.log()) == "term=xterm-256color|shell|eof-in|closed"; })) << log;
}

TEST(SshTerm, RefusedTerminalRequestAndExactExecLine) {
  ShellServer srv({"--refuse-pty"});
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto id = open_term(h, open_args(conn, std::string("/srv/a'b")));
  EXPECT_TRUE(wait_output(h, id, "EXEC:cd '/srv/a'\\''b' 2>/dev/null; exec \"$SHELL\" -l\r\n"));
  EXPECT_TRUE(wait_exit(h, id));
  std::string log;
  EXPECT_TRUE(pump_until([&] {
    return (log = srv.log()) == "term=None|exec:cd '/srv/a'\\''b' 2>/dev/null; exec \"$SHELL\" -l|eof-in|closed";
  })) << log;
}

TEST(SshTerm, IdsCountFromOneBesideLocalTerminalsAndUnknownConnections) {
  ShellServer srv;
  Profile prof;
  Harness h;
  Json local = Json::object();
  local["cols"] = 80u;
  local["rows"] = 24u;
  local["cwd"] = nullptr;
  local["program"] = "/bin/true";
  local["args"] = nullptr;
  auto pty = h.ok("pty_spawn", local).get<std::uint32_t>();
  h.ok("pty_spawn", local);
  auto conn = connect_key(h, "a", srv.port(), "u");
  EXPECT_EQ(open_term(h, open_args(conn, std::nullopt)), 1u);
  EXPECT_EQ(h.err("ssh_term_open", open_args(conn + 7, std::nullopt)), "Connexion fermée");
  EXPECT_EQ(open_term(h, open_args(conn, std::nullopt)), 2u);
  for (std::uint32_t id : {1u, 2u}) h.ok("ssh_term_close", id_arg(id));
  for (std::uint32_t id : {1u, 2u}) EXPECT_TRUE(wait_exit(h, id));
  for (std::uint32_t id : {pty, pty + 1}) {
    EXPECT_TRUE(pump_until([&] {
      for (const auto& [name, payload] : h.shell.events) {
        if (name == "pty-exit" && payload == std::to_string(id)) return true;
      }
      return false;
    }));
  }
}

TEST(SshTerm, LostConnectionEndsTheTerminalAndTheNextOpenReconnectsOnce) {
  Sshd d(sshd_options(fresh_dir("remote-home")));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  auto first = open_term(h, open_args(conn, std::nullopt));
  EXPECT_EQ(ask(h, first, "A", "$((6*7))"), "42");
  d.signal_sessions(SIGKILL);
  EXPECT_TRUE(wait_exit(h, first));
  EXPECT_TRUE(statuses(h).empty());
  auto second = open_term(h, open_args(conn, std::nullopt));
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(ask(h, second, "B", "$((6*7))"), "42");
  EXPECT_EQ(statuses(h), (std::vector<std::string>{"reconnecting", "reconnected"}));
  // The first terminal stays on its dead connection until it is closed.
  EXPECT_NE(h.call("ssh_term_write", write_arg(first, "x")).error, "Terminal fermé");
  h.ok("ssh_term_close", id_arg(first));
  h.ok("ssh_term_close", id_arg(second));
  EXPECT_TRUE(wait_exit(h, second));
  EXPECT_EQ(seen(h, first).exits, 1);
}

TEST(SshTerm, TerminalKeepsEchoingDuringALargeDownloadOnTheSameConnection) {
  Sshd d(sshd_options(fresh_dir("remote-home")));
  Profile prof;
  // The whole file comes over this connection.
  ChangedLimits one_link([](sftp::Limits& l) { l.download_split = std::uint64_t(1) << 40; });
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  const std::uint64_t size = 200ull << 20;
  auto remote = d.root() / "big.bin";
  {
    std::ofstream out(remote, std::ios::binary);
    std::string block(1 << 20, 'z');
    for (std::uint64_t i = 0; i < size; i += block.size()) out << block;
  }
  auto id = open_term(h, open_args(conn, std::nullopt));
  EXPECT_EQ(ask(h, id, "W", "ready"), "ready");
  TransferControl control;
  std::string failure;
  auto local = fresh_dir("down") / "big.bin";
  std::thread download([&] {
    try {
      sftp::sftp_download(h.app, h.app.state<Sftps>(), conn, remote.string(), local, control);
    } catch (const std::exception& e) {
      failure = e.what();
    }
  });
  ASSERT_TRUE(pump_until([&] { return control.done.load() > 0; }));
  int echoed_during = 0;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ask(h, id, "E" + std::to_string(i), std::to_string(i * 11)), std::to_string(i * 11));
    if (control.done.load() < size) ++echoed_during;
  }
  download.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(sfs::file_size(local), size);
  EXPECT_EQ(echoed_during, 3) << "the echoes waited for the download";
  h.ok("ssh_term_close", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
}

// A flood whose output the page does not acknowledge: the channel is no
// longer read once the bound waits, its window closes and the server's
// program waits; acknowledged, it goes on as far again. Ctrl+C still
// reaches the server meanwhile.
TEST(SshTerm, UnacknowledgedOutputStopsTheServerAtTheBoundAndGoesOnWhenAcknowledged) {
  Sshd d(sshd_options(fresh_dir("remote-home")));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  const std::size_t most = pty::kOutputHigh + 16384;  // the bound and one event past it
  auto size = [&](std::uint32_t id) { return seen(h, id).output.size(); };
  auto settled = [&](std::uint32_t id) {
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    return size(id);
  };
  auto id = open_term(h, open_args(conn, std::nullopt));
  // `yes` as a job of the login shell, which Ctrl+C leaves running.
  h.ok("ssh_term_write", write_arg(id, "sh -c \"echo P''ID=\\$\\$; exec yes\"\n"));
  ASSERT_TRUE(pump_until([&] { return size(id) >= pty::kOutputHigh; }));
  auto first = settled(id);
  EXPECT_LT(first, most);
  pid_t pid = shell_pid(seen(h, id).output);
  ASSERT_GT(pid, 0) << seen(h, id).output.substr(0, 300);
  // `yes` stops writing: the server no longer reads its terminal.
  EXPECT_GE(written_once_stopped(pid), 0);

  h.ok("ssh_term_ack", ack_arg(id, first));
  EXPECT_TRUE(pump_until([&] { return size(id) >= first + pty::kOutputHigh; }));
  EXPECT_LT(settled(id), first + most);

  h.ok("ssh_term_write", write_arg(id, "\x03"));
  EXPECT_TRUE(pump_until([&] { return !sfs::exists("/proc/" + std::to_string(pid)); }));
  std::size_t told = first;
  h.ok("ssh_term_write", write_arg(id, "echo DO''NE\n"));
  EXPECT_TRUE(wait_output_acknowledged(h, id, "DONE\r\n", told));
  h.ok("ssh_term_close", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
  EXPECT_TRUE(h.ok("ssh_term_ack", ack_arg(id, 100)).is_null());

  // A flood closed while its output waits ends, and so does its program.
  auto closed = open_term(h, open_args(conn, std::nullopt));
  h.ok("ssh_term_write", write_arg(closed, "sh -c \"echo P''ID=\\$\\$; exec yes\"\n"));
  ASSERT_TRUE(pump_until([&] { return size(closed) >= pty::kOutputHigh; }));
  pid = shell_pid(seen(h, closed).output);
  ASSERT_GT(pid, 0);
  h.ok("ssh_term_close", id_arg(closed));
  EXPECT_TRUE(wait_exit(h, closed));
  EXPECT_TRUE(pump_until([&] { return !sfs::exists("/proc/" + std::to_string(pid)); }));
}

// Output acknowledged more slowly than the server writes it, as by a page
// whose emulator parses a flood more slowly than it comes: the server
// writes no faster than the page takes it, so nothing between the two
// grows (acknowledging, the channel is read again, and every read lets the
// server send a window's worth more).
TEST(SshTerm, TheServerWritesNoFasterThanThePageAcknowledges) {
  Sshd d(sshd_options(fresh_dir("remote-home")));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  auto id = open_term(h, open_args(conn, std::nullopt));
  h.ok("ssh_term_write", write_arg(id, "sh -c \"echo P''ID=\\$\\$; exec yes\"\n"));
  // The bytes that came so far, decoded once each.
  std::size_t looked = 0, came = 0;
  auto arrived = [&] {
    for (; looked < h.shell.events.size(); ++looked) {
      const auto& [name, payload] = h.shell.events[looked];
      if (name != "ssh-data") continue;
      auto j = Json::parse(payload);
      if (j["id"] == id) came += base64::decode_strict(j["data"].get<std::string>()).value_or("").size();
    }
    return came;
  };
  ASSERT_TRUE(pump_until([&] { return shell_pid(seen(h, id).output) > 0; }));
  pid_t pid = shell_pid(seen(h, id).output);
  std::size_t told = 0;
  while (told < (6u << 20)) {
    pump_until([] { return false; }, std::chrono::milliseconds(20));
    auto step = std::min<std::size_t>(arrived() - told, 16u << 10);
    if (step == 0) continue;
    h.send("ssh_term_ack", ack_arg(id, step));
    told += step;
  }
  // What `yes` wrote beyond what was taken (its "y\n" reach the page as
  // three bytes): the windows and buffers on the way (the channel's, the
  // server's, the core's bound), a few MiB; a server let write as fast as
  // it can is past that within seconds.
  auto beyond = written_by(pid) / 2 * 3 - static_cast<long long>(told);
  EXPECT_LT(beyond, 8ll << 20);
  h.ok("ssh_term_close", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
}

// What a remote terminal lets in beyond what the page has acknowledged stays
// within 512 KiB, whatever the SSH library's own window (over a megabyte):
// with nothing acknowledged, the server's program stops once that much (and
// the little the server holds) is on its way; acknowledged as the page does,
// what still reaches the page after a Ctrl+C stays within it too.
TEST(SshTerm, WhatATerminalLetsInBeyondTheAcknowledgedStaysWithinItsBound) {
  Sshd d(sshd_options(fresh_dir("remote-home")));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  auto id = open_term(h, open_args(conn, std::nullopt));
  h.ok("ssh_term_write", write_arg(id, "sh -c \"echo P''ID=\\$\\$; exec yes\"\n"));
  ASSERT_TRUE(pump_until([&] { return shell_pid(seen(h, id).output) > 0; }));
  auto written = written_once_stopped(shell_pid(seen(h, id).output));
  ASSERT_GE(written, 0);
  // Each "y\n" reaches the page as three bytes; none was acknowledged.
  EXPECT_LE(written / 2 * 3, 512ll << 10);

  // Acknowledged as it comes until some megabytes went by, then Ctrl+C.
  std::size_t told = 0;
  auto take = [&] {
    auto size = seen(h, id).output.size();
    if (size > told) h.send("ssh_term_ack", ack_arg(id, size - told));
    told = size;
    return size;
  };
  ASSERT_TRUE(pump_until([&] { return take() > (4u << 20); }, std::chrono::seconds(60)));
  const auto at_key = take();
  h.ok("ssh_term_write", write_arg(id, "\x03"));
  h.ok("ssh_term_write", write_arg(id, "echo DO''NE\n"));
  ASSERT_TRUE(wait_output_acknowledged(h, id, "DONE\r\n", told));
  auto out = seen(h, id).output;
  // The flood's last lines, then the prompt, the echoed line and its answer.
  EXPECT_LE(out.rfind("y\r\n") - at_key, 512u << 10);
  h.ok("ssh_term_close", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
}

// Output that waits for acknowledgements when the server closes the channel
// still comes whole, before the terminal's end.
TEST(SshTerm, OutputWaitingWhenTheServerClosesComesWholeBeforeTheEnd) {
  Sshd d(sshd_options(fresh_dir("remote-home")));
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "a", d.port(), d.user());
  auto id = open_term(h, open_args(conn, std::nullopt));
  h.ok("ssh_term_write", write_arg(id, "echo P''ID=$$\n"));
  ASSERT_TRUE(pump_until([&] { return shell_pid(seen(h, id).output) > 0; }));
  pid_t pid = shell_pid(seen(h, id).output);
  // "Z" (no Z in the command line the terminal echoes), then the end: more
  // than the page is sent unacknowledged, less than the terminal lets in,
  // so that the shell writes it all and ends while some waits in the core.
  const std::size_t n = pty::kOutputHigh + (pty::kLetInMost - pty::kOutputHigh) / 2;
  h.ok("ssh_term_write", write_arg(id, "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' '\\132'; exit\n"));
  ASSERT_TRUE(pump_until([&] { return seen(h, id).output.size() >= pty::kOutputHigh; }));
  // The shell has written everything and ended; the server closes the
  // channel while what it sent waits for the page.
  EXPECT_TRUE(pump_until([&] { return !sfs::exists("/proc/" + std::to_string(pid)); }));
  pump_until([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(seen(h, id).exits, 0);
  std::size_t told = 0;
  EXPECT_TRUE(wait_output_acknowledged(h, id, "", told));
  auto out = seen(h, id).output;
  auto from = out.find('Z');
  ASSERT_NE(from, std::string::npos);
  EXPECT_EQ(std::min(out.find_first_not_of('Z', from), out.size()) - from, n);
  EXPECT_EQ(seen(h, id).exits, 1);
  h.ok("ssh_term_close", id_arg(id));
}

}  // namespace
