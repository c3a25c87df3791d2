// Local terminals: real shells and programs on pseudo-terminals, driven
// through the commands, their output read back from the events.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "lib/base64.hpp"
#include "pty/output_flow.hpp"
#include "term_args.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

Json spawn_args(std::optional<std::string> program, std::vector<std::string> args = {},
                std::optional<std::string> cwd = std::nullopt, unsigned cols = 80, unsigned rows = 24) {
  Json a = Json::object();
  a["cols"] = cols;
  a["rows"] = rows;
  a["cwd"] = cwd ? Json(*cwd) : Json(nullptr);
  a["program"] = program ? Json(*program) : Json(nullptr);
  a["args"] = args.empty() ? Json(nullptr) : Json(args);
  return a;
}

Json sh(const std::string& script) { return spawn_args("/bin/sh", {"-c", script}); }

// The events of one terminal, decoded.
struct Seen {
  std::string output;
  std::vector<std::size_t> chunks;  // decoded size of each "pty-data"
  bool exited = false;
  bool data_after_exit = false;
};

Seen seen(const Harness& h, std::uint32_t id) {
  Seen s;
  for (const auto& [name, payload] : h.shell.events) {
    auto j = Json::parse(payload);
    if (name == "pty-data" && j["id"] == id) {
      auto bytes = base64::decode_strict(j["data"].get<std::string>());
      EXPECT_TRUE(bytes.has_value());
      EXPECT_EQ(j.begin().key(), "id");
      s.output += *bytes;
      s.chunks.push_back(bytes->size());
      if (s.exited) s.data_after_exit = true;
    } else if (name == "pty-exit" && j == id) {
      EXPECT_FALSE(s.exited) << "a second pty-exit";
      s.exited = true;
    }
  }
  return s;
}

bool wait_exit(Harness& h, std::uint32_t id, int seconds = 10) {
  return pump_until([&] { return seen(h, id).exited; }, std::chrono::seconds(seconds));
}

// Waits for the end of a terminal whose output is acknowledged as it comes,
// as the page does once its emulator has parsed it (`told`: the bytes
// acknowledged before).
bool wait_exit_acknowledged(Harness& h, std::uint32_t id, std::size_t told = 0, int seconds = 60,
                            std::size_t keep = 0) {
  // Only the events that came since the last look are read: a flood makes
  // hundreds, and reading them all again at each turn of the loop kept a
  // loaded machine from acknowledging in time.
  std::size_t looked = 0, total = 0;
  bool exited = false;
  return pump_until(
      [&] {
        for (; looked < h.shell.events.size(); ++looked) {
          const auto& [name, payload] = h.shell.events[looked];
          if (name != "pty-data" && name != "pty-exit") continue;
          auto j = Json::parse(payload);
          if (name == "pty-exit") {
            exited = exited || j == id;
          } else if (j["id"] == id) {
            total += base64::decode_strict(j["data"].get<std::string>()).value_or("").size();
          }
        }
        if (total > told) {
          h.send("pty_ack", ack_arg(id, total - told, keep));
          told = total;
        }
        return exited;
      },
      std::chrono::seconds(seconds));
}

bool wait_output(Harness& h, std::uint32_t id, const std::string& text, int seconds = 10) {
  return pump_until([&] { return seen(h, id).output.find(text) != std::string::npos; },
                    std::chrono::seconds(seconds));
}

// The text after `marker` up to the end of its line.
std::string after_marker(const std::string& out, const std::string& marker) {
  auto at = out.find(marker);
  if (at == std::string::npos) return "<absent>";
  at += marker.size();
  return out.substr(at, out.find_first_of("\r\n", at) - at);
}

std::uint32_t spawn(Harness& h, const Json& args) { return h.ok("pty_spawn", args).get<std::uint32_t>(); }

// Sets an environment variable of the test process for the life of the object.
class EnvVar {
 public:
  EnvVar(const std::string& name, const std::optional<std::string>& value) : name_(name) {
    if (const char* o = getenv(name.c_str())) old_ = o;
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  ~EnvVar() {
    if (old_) setenv(name_.c_str(), old_->c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

bool process_gone(pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); }

// The state letter of a process ("R", "S", "Z" once ended and not yet
// reaped), or "" when it is gone.
std::string process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat) || stat.rfind(')') == std::string::npos) return "";
  return stat.substr(stat.rfind(')') + 2, 1);
}

TEST(Pty, IdsCountSuccessfulStartsOnlyAndFailuresAnswerTheSystemText) {
  Harness h;
  auto dir = fresh_dir("ids");
  auto plain = dir / "plain.txt";
  std::ofstream(plain) << "echo hi\n";
  EXPECT_EQ(spawn(h, sh("exit 0")), 1u);
  EXPECT_TRUE(h.ok("pty_kill", id_arg(1)).is_null());
  struct Case {
    std::string program;
    std::string error;
  } failures[] = {
      {"/nonexistent/prog", "No such file or directory (os error 2)"},
      {"tarnel-no-such-program", "No such file or directory (os error 2)"},
      {plain.string(), "Permission denied (os error 13)"},
      {dir.string(), "Permission denied (os error 13)"},
  };
  for (const auto& c : failures) {
    EXPECT_EQ(h.err("pty_spawn", spawn_args(c.program)), c.error) << c.program;
  }
  auto second = spawn(h, sh("exit 0"));
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(wait_exit(h, 1));
  EXPECT_TRUE(wait_exit(h, 2));
}

TEST(Pty, EnvironmentLosesTheAssistantMarkersAndGetsTheTerminalType) {
  struct Case {
    std::string name;
    std::string in_core;
    std::optional<std::string> in_child;  // nothing: absent
  } cases[] = {
      {"CLAUDECODE", "1", std::nullopt},
      {"CLAUDE_PID", "2", std::nullopt},
      {"CLAUDE_EFFORT", "high", std::nullopt},
      {"CLAUDE_CODE_X", "4", std::nullopt},
      {"CLAUDE_CODE_", "5", std::nullopt},
      {"claude_code_x", "6", "6"},
      {"CLAUDE_CODEX", "7", "7"},
      {"ClaudeCode", "8", "8"},
      {"TERM", "dumb", "xterm-256color"},
      {"COLORTERM", "no", "truecolor"},
  };
  std::vector<std::unique_ptr<EnvVar>> set;
  for (const auto& c : cases) set.push_back(std::make_unique<EnvVar>(c.name, c.in_core));
  Harness h;
  auto id = spawn(h, spawn_args("/usr/bin/env"));
  ASSERT_TRUE(wait_exit(h, id));
  std::map<std::string, std::string> env;
  std::istringstream lines(seen(h, id).output);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq != std::string::npos) env[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const auto& c : cases) {
    auto it = env.find(c.name);
    if (c.in_child) {
      ASSERT_NE(it, env.end()) << c.name;
      EXPECT_EQ(it->second, *c.in_child) << c.name;
    } else {
      EXPECT_EQ(it, env.end()) << c.name;
    }
  }
  EXPECT_EQ(env["HOME"], getenv("HOME"));
}

// A stand-in for the user's shell that reports how it was started.
fs::path report_shell() {
  auto p = fresh_dir("shell") / "report-shell";
  std::ofstream(p) << "#!/bin/sh\necho \"ARGS=$#:$*\"\necho \"PWD=$(pwd -P)\"\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

TEST(Pty, WithoutProgramTheUsersShellStartsBareInTheFolderGiven) {
  auto shell = report_shell();
  EnvVar user_shell("SHELL", shell.string());
  auto home = fs::canonical(getenv("HOME")).string();
  auto dir = fs::canonical(fresh_dir("work")).string();
  auto file = dir + "/file.txt";
  std::ofstream(file) << "x";
  struct Case {
    std::optional<std::string> cwd;
    std::string pwd;
  } cases[] = {
      {std::nullopt, home},
      {"", home},
      {dir, dir},
      {file, home},
      {dir + "/missing", home},
  };
  Harness h;
  for (const auto& c : cases) {
    auto id = spawn(h, spawn_args(std::nullopt, {"-c", "echo INJECTED"}, c.cwd));
    ASSERT_TRUE(wait_exit(h, id)) << c.cwd.value_or("null");
    auto out = seen(h, id).output;
    EXPECT_EQ(after_marker(out, "ARGS="), "0:") << c.cwd.value_or("null");
    EXPECT_EQ(after_marker(out, "PWD="), c.pwd) << c.cwd.value_or("null");
    EXPECT_EQ(out.find("INJECTED"), std::string::npos);
  }
}

TEST(Pty, ProgramWithoutArgsStartsWithNoArguments) {
  Harness h;
  auto id = spawn(h, spawn_args(report_shell().string()));
  ASSERT_TRUE(wait_exit(h, id));
  EXPECT_EQ(after_marker(seen(h, id).output, "ARGS="), "0:");
}

namespace {

// Printable bytes that differ from their neighbours, so that a lost, doubled
// or moved piece shows; the terminal passes them unchanged.
std::string pattern(std::size_t n) {
  std::string out(n, ' ');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(33 + i * 7 % 90);
  return out;
}

// A program that writes `pattern(n)` with one write call, then closes the
// terminal at once: the output ends while the reader has some of it still to
// read.
Json write_at_once(std::size_t n) {
  return spawn_args("python3", {"-c",
                                "import os, sys\n"
                                "n = int(sys.argv[1])\n"
                                "b = bytes(33 + i * 7 % 90 for i in range(n))\n"
                                "while b: b = b[os.write(1, b):]\n"
                                "for fd in (0, 1, 2): os.close(fd)\n"
                                "os._exit(0)\n",
                                std::to_string(n)});
}

}  // namespace

TEST(Pty, OutputComesWholeInOrderInChunksOfAtMost16384BytesThenTheExit) {
  struct Case {
    const char* what;
    Json args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // How many events these make is not checked: whether a read finds the
      // next bytes already waiting depends on when the system moves them
      // into the terminal's buffer.
      {"100,000 bytes in one write", write_at_once(100000), pattern(100000)},
      {"100,000 bytes through a pipe", sh("head -c 100000 /dev/zero | tr '\\0' a"), std::string(100000, 'a')},
      // The end of the output comes while the reader gathers the last bytes.
      {"1,000,003 bytes then the end", write_at_once(1000003), pattern(1000003)},
      {"one byte then the end", write_at_once(1), pattern(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    auto id = spawn(h, c.args);
    ASSERT_TRUE(wait_exit_acknowledged(h, id));
    auto s = seen(h, id);
    EXPECT_TRUE(s.output == c.expected) << s.output.size() << " bytes of " << c.expected.size();
    if (c.expected.size() > 16384) {
      EXPECT_GT(s.chunks.size(), 1u);
    }
    for (auto n : s.chunks) {
      EXPECT_GE(n, 1u);
      EXPECT_LE(n, 16384u);
    }
    EXPECT_FALSE(s.data_after_exit);
    // The exit is this terminal's last event.
    EXPECT_EQ(h.shell.events.back().first, "pty-exit");
  }
}

// A program that writes `pieces`, one write each, with a pause between
// them long enough for the reader to take each one on its own.
Json write_pieces(const std::vector<std::string>& pieces) {
  std::vector<std::string> args = {"-c",
                                   "import os, sys, time\n"
                                   "for i, piece in enumerate(sys.argv[1:]):\n"
                                   "    if i: time.sleep(0.03)\n"
                                   "    b = bytes.fromhex(piece)\n"
                                   "    while b: b = b[os.write(1, b):]\n"};
  for (const auto& piece : pieces) {
    std::string hex;
    for (unsigned char c : piece) {
      hex += "0123456789abcdef"[c >> 4];
      hex += "0123456789abcdef"[c & 15];
    }
    args.push_back(hex);
  }
  return spawn_args("python3", args);
}

// Output that pauses at awkward places, inside a character, inside a
// sequence, and around the sizes at which the reader stops gathering reads
// into one event: the page gets every byte, in order, whether its emulator
// says it is plain or not.
TEST(Pty, OutputPausedAtAwkwardPlacesComesWhole) {
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"within a character", {"caf\xc3", "\xa9 \xe2\x82", "\xac \xf0\x9f\x98", "\x80"}},
      {"within a colour", {"x\x1b", "[3", "1;4", "m" + pattern(100) + "\x1b[0", "m\r\n"}},
      {"within other sequences", {"\x1b]2;ti", "tle\x07\x1b[?10", "49h" + pattern(10), "\x1b[2J\x1b[H"}},
      {"around the gathering's bounds",
       {pattern(7167), pattern(1025), pattern(8190), pattern(2), pattern(8192), pattern(1), pattern(8193),
        pattern(16385), pattern(7168)}},
      {"plain lines across the bounds", {pattern(8189) + "\r", "\n" + pattern(4095), "\r\n" + pattern(8190) + "\r\n"}},
  };
  for (const auto& [what, pieces] : cases) {
    for (std::size_t keep : {0u, 1000u}) {
      SCOPED_TRACE(std::string(what) + (keep ? ", told plain" : ""));
      // The terminal writes each line feed after a carriage return.
      std::string whole;
      for (const auto& piece : pieces) {
        for (char c : piece) whole += c == '\n' ? std::string("\r\n") : std::string(1, c);
      }
      Harness h;
      auto id = spawn(h, write_pieces(pieces));
      ASSERT_TRUE(wait_exit_acknowledged(h, id, 0, 60, keep));
      const auto out = seen(h, id).output;
      const auto at = std::mismatch(out.begin(), out.end(), whole.begin(), whole.end()).first - out.begin();
      EXPECT_TRUE(out == whole) << out.size() << " bytes against " << whole.size() << ", from " << at;
    }
  }
}

TEST(Pty, EndedProgramKeepsItsEntryUntilKilled) {
  Harness h;
  auto id = spawn(h, sh("exit 3"));
  ASSERT_TRUE(wait_exit(h, id));
  EXPECT_TRUE(h.ok("pty_write", write_arg(id, "ls\n")).is_null());
  EXPECT_TRUE(h.ok("pty_resize", resize_arg(id, 100, 30)).is_null());
  EXPECT_TRUE(h.ok("pty_busy", id_arg(id)).is_null());
  EXPECT_TRUE(h.ok("pty_kill", id_arg(id)).is_null());
  EXPECT_EQ(h.err("pty_write", write_arg(id, "ls\n")), "Terminal fermé");
  EXPECT_EQ(h.err("pty_resize", resize_arg(id, 100, 30)), "Terminal fermé");
  EXPECT_TRUE(h.ok("pty_kill", id_arg(id)).is_null());
  EXPECT_TRUE(h.ok("pty_busy", id_arg(77)).is_null());
  EXPECT_EQ(h.err("pty_write", write_arg(77, "x")), "Terminal fermé");
}

TEST(Pty, ChildHasOnlyTheTerminalAsDescriptorsAsControllingTerminalAndCleanSignals) {
  // Descriptors of the core that are not close-on-exec, an ignored SIGPIPE
  // and a blocked signal must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  auto old_int = signal(SIGINT, SIG_IGN);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &old_mask);

  Harness h;
  auto sig = spawn(h, spawn_args("/bin/grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  auto ctty = spawn(h, spawn_args("/usr/bin/awk", {"{print \"TTY=\" $7}", "/proc/self/stat"}));
  auto held = spawn(h, sh("echo PID=$$; exec sleep 30"));
  auto piped = spawn(h, sh("yes | head -1; echo DONE"));
  ASSERT_TRUE(wait_output(h, held, "\n"));
  pid_t pid = std::stoi(after_marker(seen(h, held).output, "PID="));
  // The shell's own descriptors go with the exec. Just after it, the loader
  // of `sleep` may still hold a library open for a moment: the set is read
  // until it has three descriptors (one the core leaked would stay).
  auto comm = "/proc/" + std::to_string(pid) + "/comm";
  std::map<std::string, std::string> fds;
  pump_until([&] {
    std::string name;
    std::ifstream(comm) >> name;
    if (name != "sleep") return false;
    fds.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      fds[e.path().filename().string()] = fs::read_symlink(e.path(), ec).string();
    }
    return fds.size() == 3;
  });
  ASSERT_EQ(fds.size(), 3u) << Json(fds).dump();
  EXPECT_EQ(fds.count("0") + fds.count("1") + fds.count("2"), 3u);
  EXPECT_EQ(fds["0"].rfind("/dev/pts/", 0), 0u) << fds["0"];
  EXPECT_EQ(fds["1"], fds["0"]);
  EXPECT_EQ(fds["2"], fds["0"]);

  ASSERT_TRUE(wait_exit(h, sig));
  auto out = seen(h, sig).output;
  EXPECT_EQ(after_marker(out, "SigBlk:\t"), "0000000000000000");
  // Signals 32 and 33 belong to the C library, which keeps them ignored in
  // the programs it starts; every other signal has its default action.
  auto ignored = std::stoull(after_marker(out, "SigIgn:\t"), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ull, 0u) << out;
  ASSERT_TRUE(wait_exit(h, ctty));
  EXPECT_NE(after_marker(seen(h, ctty).output, "TTY="), "0");
  ASSERT_TRUE(wait_exit(h, piped));
  EXPECT_NE(seen(h, piped).output.find("y\r\nDONE"), std::string::npos);

  h.ok("pty_kill", id_arg(held));
  EXPECT_TRUE(wait_exit(h, held));
  EXPECT_TRUE(pump_until([&] { return process_gone(pid); }));
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  signal(SIGPIPE, old_pipe);
  signal(SIGINT, old_int);
  ::close(leaked);
}

TEST(Pty, SizeFollowsResize) {
  Harness h;
  struct Step {
    std::optional<std::pair<unsigned, unsigned>> resize;  // cols, rows
    std::string size;                           // as stty prints it: rows cols
  } steps[] = {{std::nullopt, "24 80"}, {std::pair{132u, 40u}, "40 132"}, {std::pair{0u, 0u}, "0 0"}};
  auto id = spawn(h, spawn_args("/bin/sh"));
  int n = 0;
  for (const auto& s : steps) {
    if (s.resize) {
      EXPECT_TRUE(h.ok("pty_resize", resize_arg(id, s.resize->first, s.resize->second)).is_null());
    }
    auto mark = "S" + std::to_string(++n) + "=";
    h.ok("pty_write", write_arg(id, "echo " + mark + "$(stty size)\n"));
    // The answer follows the last mark (the echoed command line holds the
    // mark too, followed by "$(").
    auto answer = [&]() -> std::optional<std::string> {
      auto out = seen(h, id).output;
      auto at = out.rfind(mark);
      if (at == std::string::npos) return std::nullopt;
      at += mark.size();
      auto end = out.find('\r', at);
      if (end == std::string::npos || out.compare(at, 2, "$(") == 0) return std::nullopt;
      return out.substr(at, end - at);
    };
    ASSERT_TRUE(pump_until([&] { return answer().has_value(); })) << Json(seen(h, id).output).dump();
    EXPECT_EQ(*answer(), s.size);
  }
  h.ok("pty_kill", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id));
}

TEST(Pty, StartedAtSizeZero) {
  Harness h;
  auto id = spawn(h, spawn_args("/bin/stty", {"size"}, std::nullopt, 0, 0));
  ASSERT_TRUE(wait_exit(h, id));
  EXPECT_EQ(seen(h, id).output, "0 0\r\n");
}

TEST(Pty, KillEndsTheOutputWhileAGrandchildHoldsTheTerminal) {
  Harness h;
  auto id = spawn(h, sh("trap '' HUP; sleep 30 & echo GC=$! SH=$$; wait"));
  ASSERT_TRUE(wait_output(h, id, "SH="));
  ASSERT_TRUE(wait_output(h, id, "\n"));
  auto out = seen(h, id).output;
  pid_t grandchild = std::stoi(after_marker(out, "GC="));
  pid_t child = std::stoi(after_marker(out, "SH="));
  h.ok("pty_kill", id_arg(id));
  EXPECT_TRUE(wait_exit(h, id, 5));
  // The shell is reaped; the grandchild lives on until this test ends it.
  EXPECT_TRUE(pump_until([&] { return process_gone(child); }));
  EXPECT_FALSE(process_gone(grandchild));
  ::kill(grandchild, SIGKILL);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

TEST(Pty, LargePasteAnswersAtOnceAndReachesTheProgramWhole) {
  Harness h;
  std::string paste;
  for (std::size_t i = 0; paste.size() < 1048576; ++i) paste += "line " + std::to_string(i) + " of the paste\n";
  paste.resize(1048576);
  auto sleeper = spawn(h, spawn_args("/bin/sleep", {"30"}));
  auto echo = spawn(h, spawn_args("/bin/cat"));
  // A program that does not read: the write answers without waiting for it.
  EXPECT_TRUE(h.ok("pty_write", write_arg(sleeper, paste)).is_null());
  h.ok("pty_write", write_arg(echo, "hello\n"));
  EXPECT_TRUE(wait_output(h, echo, "hello\r\nhello\r\n"));
  // A program that reads slowly gets every byte in order.
  auto reader = spawn(h, sh("stty raw -echo; echo READY; head -c 1048576 | sha256sum"));
  ASSERT_TRUE(wait_output(h, reader, "READY"));
  EXPECT_TRUE(h.ok("pty_write", write_arg(reader, paste)).is_null());
  ASSERT_TRUE(wait_exit(h, reader, 30));
  EXPECT_NE(seen(h, reader).output.find(sha256_hex(paste)), std::string::npos) << seen(h, reader).output;
  for (auto id : {sleeper, echo}) {
    h.ok("pty_kill", id_arg(id));
    EXPECT_TRUE(wait_exit(h, id));
  }
}

// What `pty_busy` answers while a shell waits, runs a job in the foreground
// or in the background, and once it has ended.
TEST(Pty, BusyNamesTheForegroundProgramOfAShellOnly) {
  Harness h;
  EnvVar user_shell("SHELL", "/bin/bash");
  auto busy = [&](std::uint32_t id) { return h.ok("pty_busy", id_arg(id)); };
  auto busy_becomes = [&](std::uint32_t id, const Json& want) {
    return pump_until([&] { return busy(id) == want; }, std::chrono::seconds(10));
  };
  int step = 0;
  // Runs a line and waits until the shell has printed its marker after it.
  auto line = [&](std::uint32_t id, const std::string& text) {
    auto mark = "FAIT" + std::to_string(++step);
    EXPECT_TRUE(h.ok("pty_write", write_arg(id, text + "; echo FA''IT" + std::to_string(step) + "\r")).is_null());
    EXPECT_TRUE(wait_output(h, id, mark)) << text;
  };

  auto id = spawn(h, spawn_args(std::nullopt));
  line(id, "true");
  EXPECT_EQ(busy(id), nullptr) << "idle shell";

  h.ok("pty_write", write_arg(id, "sleep 30\r"));
  EXPECT_TRUE(busy_becomes(id, "sleep")) << "foreground job: " << busy(id).dump();
  h.ok("pty_write", write_arg(id, "\x03"));
  EXPECT_TRUE(busy_becomes(id, nullptr)) << "after Ctrl+C";

  line(id, "sleep 30 & true");
  EXPECT_EQ(busy(id), nullptr) << "background job";
  line(id, "kill %1");

  h.ok("pty_write", write_arg(id, "exit\r"));
  EXPECT_TRUE(wait_exit(h, id));
  EXPECT_EQ(busy(id), nullptr) << "ended shell";
  h.ok("pty_kill", id_arg(id));
  EXPECT_EQ(busy(id), nullptr) << "killed terminal";
  EXPECT_EQ(busy(9999), nullptr) << "unknown id";

  // A terminal of a program of its own is never asked about.
  auto program = spawn(h, spawn_args("/bin/sleep", {"30"}));
  EXPECT_EQ(busy(program), nullptr) << "program terminal";
  h.ok("pty_kill", id_arg(program));
  EXPECT_TRUE(wait_exit(h, program));
}

// A flood whose output the page does not acknowledge: the reader stops once
// the bound waits unacknowledged, goes on as far again once acknowledged,
// while the program's input still goes through; a flood killed while it
// waits ends and is reaped.
TEST(Pty, UnacknowledgedOutputStopsAtTheBoundAndGoesOnWhenAcknowledged) {
  Harness h;
  const std::size_t most = pty::kOutputHigh + 16384;  // the bound and one read past it
  // Nothing more comes once a reader that waits has stopped: one that does
  // not sends megabytes of `yes` meanwhile.
  auto settled = [&](std::uint32_t id) {
    pump_until([] { return false; }, std::chrono::milliseconds(500));
    return seen(h, id).output.size();
  };
  auto id = spawn(h, sh("echo PID=$$; exec yes"));
  ASSERT_TRUE(pump_until([&] { return seen(h, id).output.size() >= pty::kOutputHigh; }));
  auto first = settled(id);
  EXPECT_LT(first, most);
  pid_t pid = std::stoi(after_marker(seen(h, id).output, "PID="));

  h.ok("pty_ack", ack_arg(id, first));
  EXPECT_TRUE(pump_until([&] { return seen(h, id).output.size() >= first + pty::kOutputHigh; }));
  EXPECT_LT(settled(id), first + most);

  // Ctrl+C reaches the program while its output waits; the reader reaps it
  // once the rest has gone through.
  h.ok("pty_write", write_arg(id, "\x03"));
  EXPECT_TRUE(pump_until([&] { return process_state(pid) == "Z"; })) << process_state(pid);
  EXPECT_FALSE(seen(h, id).exited);
  EXPECT_TRUE(wait_exit_acknowledged(h, id, first));
  EXPECT_TRUE(pump_until([&] { return process_gone(pid); }));

  auto killed = spawn(h, sh("echo PID=$$; exec yes"));
  ASSERT_TRUE(pump_until([&] { return seen(h, killed).output.size() >= pty::kOutputHigh; }));
  pid = std::stoi(after_marker(seen(h, killed).output, "PID="));
  h.ok("pty_kill", id_arg(killed));
  EXPECT_TRUE(wait_exit(h, killed));
  EXPECT_TRUE(pump_until([&] { return process_gone(pid); }));
  // An acknowledgement of a terminal that has gone is no error.
  EXPECT_TRUE(h.ok("pty_ack", ack_arg(killed, 100)).is_null());
}

// A paste with echo on that the page is behind on: its echo reaches the
// bound of what waits for the page, and the system drops the echo it has no
// room for in the terminal's output, so the rest of the paste goes in only
// as the page takes the output. The program gets every byte, and the page
// the echo of every line.
TEST(Pty, EchoOfAPasteThePageIsBehindOnReachesThePageWhole) {
  Harness h;
  std::string paste;
  for (std::size_t i = 0; paste.size() < 3 * pty::kOutputHigh; ++i) {
    paste += "ligne " + std::to_string(i) + " \xc3\xa9 of the paste\r";
  }
  auto id = spawn(h, sh("head -c " + std::to_string(paste.size()) + " | sha256sum"));
  EXPECT_TRUE(h.ok("pty_write", write_arg(id, paste)).is_null());
  // The reader waits for the page; what it would write meanwhile has time
  // to go.
  ASSERT_TRUE(pump_until([&] { return seen(h, id).output.size() >= pty::kOutputHigh; }));
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  ASSERT_TRUE(wait_exit_acknowledged(h, id));
  const auto out = seen(h, id).output;
  std::string program = paste, echo;
  std::replace(program.begin(), program.end(), '\r', '\n');
  for (char c : paste) {
    if (c == '\r') echo += "\r\n";
    else echo += c;
  }
  const auto want = echo + sha256_hex(program) + "  -\r\n";
  const auto at = std::mismatch(out.begin(), out.end(), want.begin(), want.end()).first - out.begin();
  EXPECT_TRUE(out == want) << out.size() << " bytes against " << want.size() << ", from " << at << ": "
                           << out.substr(at, 200);
}

// The text `whole` is made of pieces of `of`, in order (some of `of` left
// out between them): each mismatch resumes at the next place of `of` where
// the following 64 bytes of `whole` are found.
bool pieces_in_order(const std::string& whole, const std::string& of) {
  std::size_t i = 0, j = 0;
  while (i < whole.size()) {
    if (j < of.size() && whole[i] == of[j]) {
      ++i;
      ++j;
      continue;
    }
    auto at = of.find(whole.substr(i, 64), j);
    if (at == std::string::npos) return false;
    j = at;
  }
  return true;
}

std::string seq_text(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += std::to_string(i) + "\r\n";
  return out;
}

// Plain lines the page is behind on: once it has told that its emulator is
// plain, the reader reads on (the program ends without waiting for the
// page) and holds only what the emulator will keep. What reaches the page
// is the output in order, pieces of it left out, and its last `keep` lines
// whole, and the colours of what went before them. Output with sequences
// other than colours is never left out.
TEST(Pty, PlainLinesThePageIsBehindOnGoOnlyAsFarAsTheEmulatorKeepsThem) {
  Harness h;
  const std::size_t keep = 1000;
  const int last = 400000;
  // A colour set halfway, which the page sees though the lines around it go.
  auto id = spawn(h, sh("echo PID=$$; seq 1 200000; printf '\\033[41m'; exec seq 200001 400000"));
  ASSERT_TRUE(pump_until([&] { return seen(h, id).output.size() >= pty::kOutputHigh; }));
  pid_t pid = std::stoi(after_marker(seen(h, id).output, "PID="));
  // Told nothing of the emulator, the reader waits; told, it reads on.
  pump_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_NE(process_state(pid), "Z");
  auto told = seen(h, id).output.size();
  h.ok("pty_ack", ack_arg(id, told, keep));
  EXPECT_TRUE(pump_until([&] { return process_state(pid) == "Z"; })) << process_state(pid);
  EXPECT_LE(seen(h, id).output.size(), told + pty::kOutputHigh);
  ASSERT_TRUE(wait_exit_acknowledged(h, id, told, 60, keep));

  const auto out = seen(h, id).output;
  const auto whole = "PID=" + std::to_string(pid) + "\r\n" + seq_text(1, 200000) + "\x1b[41m" + seq_text(200001, last);
  EXPECT_LT(out.size(), whole.size() / 2);
  // The first of the `keep` line feeds may end a line left out.
  EXPECT_TRUE(out.ends_with(seq_text(last - static_cast<int>(keep) + 2, last)));
  // The colour goes on where the lines after it start, once.
  const std::string red = "\x1b[41m";
  auto without = [&](std::string text) {
    auto at = text.find(red);
    return at == std::string::npos ? text : text.erase(at, red.size());
  };
  EXPECT_TRUE(pieces_in_order(without(out), without(whole)));
  ASSERT_NE(out.find(red), std::string::npos);
  EXPECT_EQ(out.find(red), out.rfind(red));
  EXPECT_TRUE(out.starts_with(whole.substr(0, told)));

  // Each line ends in a sequence other than colours (erase to the end of
  // the line): nothing is left out.
  auto erasing = spawn(h, sh("seq 1 150000 | sed 's/$/\\x1b[K/'"));
  ASSERT_TRUE(wait_exit_acknowledged(h, erasing, 0, 60, keep));
  std::string expected;
  for (int i = 1; i <= 150000; ++i) expected += std::to_string(i) + "\x1b[K\r\n";
  EXPECT_EQ(seen(h, erasing).output, expected);
}

}  // namespace
