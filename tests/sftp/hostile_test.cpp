// The SFTP client against a server that answers on purpose what no sound
// server would: every case ends with its clear answer, in bounded time, with
// the process's memory bounded.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>

#include "fs/text.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

// The process's peak resident memory, in bytes.
std::uint64_t peak_memory() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  ADD_FAILURE() << "no VmHWM";
  return 0;
}

// The process's resident memory now, in bytes.
std::uint64_t resident_memory() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  EXPECT_TRUE(in) << "no /proc/self/statm";
  return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Starts the peak resident memory again from the present one.
void reset_peak_memory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.close();
  ASSERT_TRUE(out) << "cannot reset the peak memory";
}

std::string walk_error(Harness& h, std::uint32_t conn, const std::string& path) {
  try {
    sftp::sftp_walk(h.app, h.app.state<Sftps>(), conn, path, true);
  } catch (const CommandError& e) {
    return e.what();
  }
  return "";
}

bool has_request(HostileSftpd& srv, const std::string& type) {
  return ("|" + srv.control("log")).find("|" + type + " ") != std::string::npos;
}

constexpr std::uint64_t kMiB = 1u << 20;

TEST(Hostile, EveryCaseEndsWithItsAnswerInBoundedTimeAndMemory) {
  struct Case {
    const char* server_case;
    std::function<void(sftp::Limits&)> limits;
    // Runs the command; returns its answer (the error text, or "ok").
    std::function<std::string(Harness&, std::uint32_t, HostileSftpd&)> run;
    std::string answer;  // the start of the expected answer
    int seconds;         // the time it may take at most
    std::uint64_t peak;  // the process's peak memory after it, at most
  };
  auto err = [](const char* cmd, const char* path) {
    return [=](Harness& h, std::uint32_t conn, HostileSftpd&) { return h.err(cmd, conn_path(conn, path)); };
  };
  const std::string deep = sftp::too_deep_text(16);
  const Case cases[] = {
      {"endless-listing", [](sftp::Limits& l) { l.max_entries = 100000; }, err("sftp_list", "/"),
       "Limit exceeded: more than 100000 entries in /", 60, 200 * kMiB},
      {"long-handle", {}, err("sftp_read", "/f"), "Unexpected packet: handle longer than 256 bytes", 30, 200 * kMiB},
      {"long-handle", {}, err("sftp_list", "/"), "Unexpected packet: handle longer than 256 bytes", 30, 200 * kMiB},
      {"endless-file", {}, err("sftp_read", "/f"), "TROP_GROS", 60, 200 * kMiB},
      // Its 18 MB VERSION crosses a loaded machine slowly: the session may
      // take longer than usual to open.
      {"many-extensions", [](sftp::Limits& l) { l.sftp_open = sftp::Millis(120000); },
       [](Harness& h, std::uint32_t conn, HostileSftpd&) {
         return h.ok("sftp_list", conn_path(conn, "/")).dump();
       }, "[]", 60, 200 * kMiB},
      // Each WRITE answered late: what stays in flight is bounded by its
      // whole cost, not by its one byte of payload. The server (Python)
      // takes the thousands in flight one at a time: on a loaded machine
      // the last is answered long after it left, later than the program's
      // time for one request.
      {"tiny-writes", [](sftp::Limits& l) { l.request = sftp::Millis(120000); }, [](Harness& h, std::uint32_t conn, HostileSftpd& srv) -> std::string {
         h.ok("sftp_write", write_args(conn, "/f", std::string(16384, 'w')));
         return "ok " + srv.control("maxpending");
       }, "ok ", 120, 200 * kMiB},
      // 20 links whose STATs stay unanswered: one time-out for the listing,
      // not one per link.
      {"silent-links", [](sftp::Limits& l) { l.request = sftp::Millis(1000); }, err("sftp_list", "/"), "Timeout",
       8, 200 * kMiB},
      {"deep-tree", [](sftp::Limits& l) { l.max_depth = 16; }, [](Harness& h, std::uint32_t conn, HostileSftpd& srv) {
         auto e = h.err("sftp_delete", conn_path(conn, "/top"));
         if (has_request(srv, "REMOVE") || has_request(srv, "RMDIR")) return "removed something: " + e;
         return e;
       }, deep, 60, 200 * kMiB},
      {"deep-tree", [](sftp::Limits& l) { l.max_depth = 16; }, [](Harness& h, std::uint32_t conn, HostileSftpd&) {
         return walk_error(h, conn, "/top");
       }, deep, 60, 200 * kMiB},
      // Last: the preview's own limit is 100 MiB, held once in memory.
      {"endless-file", {}, err("sftp_read_bytes", "/f"), tarnel::fs::kPreviewTooBigText, 120, 400 * kMiB},
  };
  Profile prof;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server_case);
    HostileSftpd srv(c.server_case);
    ChangedLimits lim([&](sftp::Limits& l) {
      if (c.limits) c.limits(l);
    });
    Harness h;
    auto conn = connect_key(h, "hostile", srv.port(), "u");
    h.reply_wait = std::max<std::chrono::milliseconds>(h.reply_wait, std::chrono::seconds(c.seconds));
    auto t0 = std::chrono::steady_clock::now();
    auto answer = c.run(h, conn, srv);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << answer;
    EXPECT_LT(took, std::chrono::seconds(c.seconds));
    EXPECT_LT(peak_memory(), c.peak);
    if (std::string(c.server_case) == "tiny-writes") {
      EXPECT_LE(std::stoul(answer.substr(3)), sftp::InflightBudget::kQueue / sftp::FileWriter::kKeptPerRequest);
    }
  }
}

// The raw listing of `path`, in the server's order, or the error's text.
std::pair<std::vector<std::string>, std::string> raw_listing(Harness& h, std::uint32_t conn, const std::string& path) {
  std::vector<std::string> names;
  try {
    sftp::with_sftp_session(h.app, h.app.state<Sftps>(), conn, [&](const std::shared_ptr<sftp::SftpLink>& link) {
      names.clear();
      for (const auto& it : link->sftp->read_dir(path)) names.push_back(it.name);
    });
  } catch (const CommandError& e) {
    return {names, e.what()};
  }
  return {names, ""};
}

TEST(Hostile, ListingWithRequestsInFlightEndsAtItsFirstEndOrError) {
  // Several READDIRs are in flight at once: answers that come in reverse
  // order keep the server's order of names, nothing after the first end of
  // file or error is taken, and the folder's handle is closed either way.
  HostileSftpd srv("listing-pieces");
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "hostile", srv.port(), "u");
  std::vector<std::string> expected;
  for (int k = 0; k < 5; ++k) {
    for (int j = 0; j < 10; ++j) expected.push_back("b" + std::to_string(k) + "-" + std::to_string(j));
  }
  struct Case {
    const char* path;
    std::vector<std::string> names;  // what is listed (empty on an error)
    std::string error;
  };
  const Case cases[] = {
      {"/shuffled", expected, ""},
      {"/failing", {}, "Failure: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto [names, error] = raw_listing(h, conn, c.path);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(names, c.names);
    // A later request is answered after the server has taken the CLOSE.
    h.ok("sftp_read", conn_path(conn, "/f"));
    EXPECT_EQ(srv.control("open"), "0");
  }
  auto log = srv.control("log");
  EXPECT_NE(log.find("CLOSE /shuffled"), std::string::npos) << log;
  EXPECT_NE(log.find("CLOSE /failing"), std::string::npos) << log;
  // The command's own answer carries the same error text.
  EXPECT_EQ(h.err("sftp_list", conn_path(conn, "/failing")), "Failure: disk gone");
}

constexpr std::uint64_t kMB = 1000000;

TEST(Hostile, ListingOfLongNamesStopsAtItsBytesAndGivesItsMemoryBack) {
  // Without an end, 1,000 names of 4,000 bytes in every answer: the bound on
  // bytes comes long before the one on entries.
  HostileSftpd srv("long-names");
  Profile prof;
  ChangedLimits lim([](sftp::Limits& l) { l.request = sftp::Millis(120000); });
  Harness h;
  auto conn = connect_key(h, "hostile", srv.port(), "u");
  const auto before = resident_memory();
  reset_peak_memory();
  // 192 MiB cross a loaded machine slowly.
  auto listed = start(h, "sftp_list", conn_path(conn, "/"));
  ASSERT_TRUE(pump_until([&] { return listed->done; }, std::chrono::minutes(5)));
  EXPECT_EQ(listed->error, "Limit exceeded: more than 192 MiB of names in /");
  EXPECT_LT(peak_memory(), 300 * kMB);
  EXPECT_LT(resident_memory(), before + 50 * kMB) << "before: " << before;
  // The session is still usable.
  h.ok("sftp_read", conn_path(conn, "/f"));
  // 192 MiB of names is 47-49 answers of about 4 MB; what was in flight at
  // the stop is at most a couple more, read and thrown away before the
  // READ's answer. With 32 in flight, the probe that follows a failure timed
  // out behind them: the link was taken for dead, and the listing ran again
  // on a new connection.
  EXPECT_LE(std::stoi(srv.control("readdirs")), 53);
  for (const auto& [name, payload] : h.shell.events) EXPECT_NE(name, "remote-status") << payload;
}

TEST(Hostile, AHugeVersionLeavesNoMemoryHeldByItsConnection) {
  // Five connections to a server whose VERSION is 33 MiB hold what five to
  // an ordinary one hold.
  HostileSftpd plain("");
  HostileSftpd huge("huge-version");
  Profile prof;
  // 165 MB cross a loaded machine slowly: each session may take two
  // minutes to start, and the harness waits for each answer as long as the
  // connection's own limits allow, so that it is the program's answer that
  // counts.
  ChangedLimits lim([](sftp::Limits& l) { l.sftp_open = sftp::Millis(120000); });
  Harness h;
  const auto l = sftp::limits();
  h.reply_wait = l.connect + 2 * l.auth_step + l.sftp_open + std::chrono::seconds(30);
  auto five = [&](HostileSftpd& srv, const char* id) {
    const auto before = resident_memory();
    for (int i = 0; i < 5; ++i) connect_key(h, id, srv.port(), "u");
    return resident_memory() - before;
  };
  // The ordinary ones first: what the first connections start (threads,
  // their heaps) counts on their side.
  const auto plain_cost = five(plain, "plain");
  const auto huge_cost = five(huge, "huge");
  EXPECT_LT(huge_cost, plain_cost + 20 * kMB) << "ordinary: " << plain_cost;
  EXPECT_EQ(huge.control("conns"), "5");
}

}  // namespace
