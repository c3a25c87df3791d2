// The assistant server under load: SDK clients (bench/mcp_load.mjs under
// node) reading one small file over one SFTP connection, against the same
// reads made directly through the core's SFTP back end. Used by bench/mcp-load.
//   bench_mcp_load HOST PORT USER KEY FILE SECONDS
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <glib.h>
#include <httplib.h>

#include "bench_support.hpp"
#include "app/setup.hpp"
#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "lib/main_thread.hpp"
#include "mcp/server.hpp"
#include "mcp/tools.hpp"
#include "sftp/connect.hpp"
#include "sftp/sftps.hpp"

extern char** environ;

namespace {

using namespace tarnel;

// Latencies of all the node processes of one run, merged.
struct Figures {
  double rate = 0;
  long failed = 0;
  std::vector<double> latencies, pings;
  double pct(const std::vector<double>& v, double p) const {
    if (v.empty()) return 0;
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[std::min(s.size() - 1, static_cast<std::size_t>(p / 100 * s.size()))];
  }
};

struct Proc {
  pid_t pid;
  int fd;
};

// Starts the load script in several node processes at once (an assistant is
// a process of its own); each entry of `runs` is the arguments of one process.
std::vector<Proc> start_node(const std::vector<std::vector<std::string>>& runs) {
  std::vector<Proc> procs;
  for (const auto& args : runs) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    // The SDK warns of abort listeners piling up on a long-lived client.
    std::vector<std::string> all = {"node", "--no-warnings", TARNEL_BENCH_DIR "/mcp_load.mjs"};
    // The clients' own processors, when the script set some apart; the
    // pinging client has one of its own, so its latency is the server's and
    // not that of a processor shared with the load.
    bool pinger = !args.empty() && args.back().ends_with("ping");
    const char* cpus = std::getenv(pinger ? "TARNEL_BENCH_PING_CPUS" : "TARNEL_BENCH_CLIENT_CPUS");
    if (cpus && *cpus) all.insert(all.begin(), {"taskset", "-c", cpus});
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, all[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("node");
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    procs.push_back({pid, out[0]});
  }
  return procs;
}

// Waits for the node processes and merges what they measured.
Figures collect_node(std::vector<Proc> procs) {
  Figures f;
  std::string failures;
  double elapsed = 0;
  for (auto& p : procs) {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(p.fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(p.fd);
    int status = 0;
    waitpid(p.pid, &status, 0);
    auto v = Json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) {
      failures += "node: " + text + " (status " + std::to_string(status) + ")\n";
      continue;
    }
    elapsed = std::max(elapsed, v["elapsed"].get<double>());
    f.failed += v["failed"].get<long>();
    for (auto& x : v["latencies"]) f.latencies.push_back(x.get<double>());
    for (auto& x : v["pings"]) f.pings.push_back(x.get<double>());
  }
  if (!failures.empty()) throw std::runtime_error(failures);
  f.rate = elapsed > 0 ? f.latencies.size() / elapsed : 0;
  return f;
}

Figures run_node(const std::vector<std::vector<std::string>>& runs) { return collect_node(start_node(runs)); }

// The page's round trips: one command after the other, dispatched on the main
// thread as the window does and answered through its main loop, for
// `seconds`; the first `warmup` seconds are not counted. Milliseconds.
std::vector<double> page_round_trips(App& app, const std::string& name, const Json& args, double warmup,
                                     double seconds) {
  struct Sink : ReplySink {
    bool* done;
    explicit Sink(bool* d) : done(d) {}
    void resolve(const std::string&) override { *done = true; }
    void resolve_bytes(std::vector<std::uint8_t>) override { *done = true; }
    void reject(const std::string& text) override { throw std::runtime_error("page: " + text); }
  };
  using Clock = std::chrono::steady_clock;
  std::vector<double> out;
  auto begin = Clock::now();
  auto counted = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
  auto end = counted + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    bool done = false;
    auto t = Clock::now();
    dispatch_command(app, name, args, WindowRef{}, std::make_unique<Sink>(&done));
    while (!done) g_main_context_iteration(nullptr, TRUE);
    if (t >= counted) out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    // The page does not send requests back to back.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

// The core's own reads: `inflight` threads reading the file in a loop.
double direct_rate(App& app, const Emplacement& place, const std::string& file, int inflight, double seconds) {
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < inflight; ++i) {
    ts.emplace_back([&] {
      while (!stop) {
        mcp::read_by_protocol(app, place, file);
        ++calls;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same calls as the SDK clients make, from 50 plain HTTP clients in this
// process: the server's own share of the cost, without node's.
double plain_http_rate(std::uint16_t port, const std::string& file, double seconds) {
  std::atomic<long> calls{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  auto start = std::chrono::steady_clock::now();
  std::string body = to_json_text(Json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                                       {"params", {{"name", "lire"}, {"arguments", {{"chemin", file}}}}}});
  for (int p = 0; p < 10; ++p) {
    for (int i = 0; i < 5; ++i) {
      ts.emplace_back([&, token = "c" + std::to_string(p) + std::to_string(i)] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        cli.set_default_headers({{"Authorization", "Bearer " + token}});
        while (!stop) {
          auto r = cli.Post("/mcp", body, "application/json");
          if (r && r->status == 200) ++calls;
        }
      });
    }
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  return calls / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s HOST PORT USER KEY FILE SECONDS\n", argv[0]);
    return 2;
  }
  auto t = bench::key_target(argv);
  std::string file = argv[5];
  std::string seconds = argv[6];
  try {
    bench::NullShell shell;
    App app(shell);
    assemble(app);
    auto conn = sftp::register_connection(app.state<Sftps>(), "Banc", "banc", sftp::open_target(t, sftp::Credentials{}));
    if (auto err = mcp_server_start(app)) throw std::runtime_error(*err);
    auto port = app.state<Mcp>().port();
    Emplacement place{Emplacement::Kind::Sftp, conn};
    // Process p's client i has the token "c{p}{i}"; "c0" serves the lone client.
    for (int p = 0; p < 10; ++p) {
      for (int i = 0; i < 30; ++i) {
        app.state<Mcp>().sessions->insert("c" + std::to_string(p) + std::to_string(i), {"/", "Banc", place});
      }
    }
    app.state<Mcp>().sessions->insert("c0", {"/", "Banc", place});
    app.state<Mcp>().sessions->insert("cping", {"/", "Banc", place});
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
    // Replies reach the page through this thread's main loop.
    main_thread::adopt();

    // The pinging client: the SDK's own when asked, else pings written on a
    // bare socket (see bench/mcp-load).
    const char* asked = std::getenv("TARNEL_BENCH_PING");
    std::string mode = asked && std::string(asked) == "sdk" ? "ping" : "rawping";
    std::fprintf(stderr, "idle ping\n");
    auto idle = run_node({{url, "c", "0", seconds, file, mode}});
    std::fprintf(stderr, "1 client\n");
    auto one = run_node({{url, "c", "1", seconds, file}});
    // Ten processes of five assistants, and the pinging one apart.
    std::vector<std::vector<std::string>> load;
    for (int p = 0; p < 10; ++p) load.push_back({url, "c" + std::to_string(p), "5", seconds, file});
    load.push_back({url, "c", "0", seconds, file, mode});
    std::fprintf(stderr, "50 clients\n");
    auto fifty = run_node(load);
    double direct = direct_rate(app, place, file, 50, std::atof(argv[6]));
    double plain = plain_http_rate(port, file, std::atof(argv[6]));

    auto line = [](const char* label, const Figures& r) {
      std::printf("%-22s %8.0f calls/s   p50 %7.2f ms   p99 %7.2f ms   failed %ld\n", label, r.rate,
                  r.pct(r.latencies, 50), r.pct(r.latencies, 99), r.failed);
    };
    // The page under 300 assistants: its own round trips, a local file read
    // and a read on the SFTP connection the assistants share, idle and
    // while ten processes of thirty assistants call `lire`.
    double secs = std::atof(argv[6]);
    double warm = 2;
    if (const char* w = std::getenv("TARNEL_BENCH_WARMUP")) warm = std::atof(w);
    std::string page_file = std::string(argv[5]);
    Json local_args = {{"path", page_file}};
    Json remote_args = {{"conn", conn}, {"path", page_file}};
    auto idle_local = page_round_trips(app, "read_file", local_args, 0.5, secs / 2);
    auto idle_remote = page_round_trips(app, "sftp_read", remote_args, 0.5, secs / 2);
    std::vector<std::vector<std::string>> crowd;
    for (int p = 0; p < 10; ++p) crowd.push_back({url, "c" + std::to_string(p), "30", seconds, file});
    std::fprintf(stderr, "300 clients\n");
    auto running = start_node(crowd);
    // The clients connect and warm up before they count; the page counts
    // over the same span, its two reads one after the other.
    auto busy_local = page_round_trips(app, "read_file", local_args, warm + 3, secs / 2);
    auto busy_remote = page_round_trips(app, "sftp_read", remote_args, 0, secs / 2);
    auto three_hundred = collect_node(std::move(running));

    line("SDK, 1 client", one);
    line("SDK, 50 clients", fifty);
    std::printf("%-22s %8.0f calls/s\n", "core, 50 in flight", direct);
    std::printf("%-22s %8.0f calls/s\n", "plain HTTP, 50", plain);
    std::printf("ratio 50 clients / core      %.2f  (target >= 0.7)\n", fifty.rate / direct);
    double busy = fifty.pct(fifty.pings, 99), calm = idle.pct(idle.pings, 50);
    std::printf("%s pings, idle: p50 %.3f ms p90 %.3f ms p99 %.3f ms; under load: p50 %.3f ms p90 %.3f ms p99 %.3f ms\n",
                mode == "ping" ? "SDK" : "bare",
                calm, idle.pct(idle.pings, 90), idle.pct(idle.pings, 99), fifty.pct(fifty.pings, 50),
                fifty.pct(fifty.pings, 90), busy);
    std::printf("ping p99 under load %.3f ms, idle p50 %.3f ms, ratio %.1f  (target <= 10)\n", busy, calm, busy / calm);

    line("SDK, 300 clients", three_hundred);
    auto p99 = [](const std::vector<double>& v) {
      Figures f;
      return f.pct(v, 99);
    };
    // The processors the script may use (it can itself run under taskset).
    unsigned cpus = std::thread::hardware_concurrency();
    if (const char* n = std::getenv("TARNEL_BENCH_CPUS")) cpus = static_cast<unsigned>(std::atoi(n));
    for (auto [label, idle_v, busy_v] : {std::tuple{"read_file (local)", &idle_local, &busy_local},
                                         std::tuple{"sftp_read (shared)", &idle_remote, &busy_remote}}) {
      double calm_p99 = p99(*idle_v), busy_p99 = p99(*busy_v);
      std::printf("page %-19s idle p99 %8.3f ms (%zu trips); under 300 assistants p99 %8.3f ms (%zu trips)", label,
                  calm_p99, idle_v->size(), busy_p99, busy_v->size());
      if (cpus >= 4) {
        std::printf(", ratio %.1f  (idle floored at 1 ms; target <= 10)\n", busy_p99 / std::max(1.0, calm_p99));
      } else {
        std::printf("\n");
      }
    }
    if (cpus < 4) {
      std::printf("%u processors: the node clients, sshd and the program share them, so the page's round trip "
                  "under load measures the clients' own work as much as the server's; no ratio is given. The "
                  "50-client rate ratio likewise counts node's processor time against the server.\n",
                  cpus);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  std::_Exit(0);  // the server's threads run until the process ends
}
