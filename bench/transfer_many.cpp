// One transfer through transfer_start over SFTP, of a folder tree, and
// prints the seconds it took. Used by bench/transfer-many.
//   bench_transfer_many HOST PORT USER KEY get|put SOURCE TARGET
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/setup.hpp"
#include "bench_support.hpp"
#include "sftp/sftps.hpp"
#include "transfert/transfers.hpp"

namespace {

// Keeps the last progress event.
struct LastEvent : tarnel::bench::NullShell {
  void deliver_event(const std::string& name, const std::string& payload) override {
    if (name == "transfert") last = payload;
  }
  std::string last;
};

// Ten times what a run takes through the delay proxy.
constexpr std::chrono::minutes kLongest{20};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT USER KEY get|put SOURCE TARGET\n", argv[0]);
    return 2;
  }
  auto t = bench::key_target(argv);
  const bool upload = std::string(argv[5]) == "put";
  LastEvent shell;
  App app(shell);
  assemble(app);
  try {
    auto opened = sftp::open_target(t, sftp::Credentials{});
    auto conn = sftp::register_connection(app.state<Sftps>(), "bench", "bench", std::move(opened));
    auto& transfers = app.state<Transfers>();
    TransferRequest r{"sftp", conn, upload, {{argv[6], true}}, argv[7], "bench"};
    // The main loop sleeps until an event or this tick, at which the end of
    // the transfer is looked for: a loop that spins would take the
    // processors the copy runs on.
    g_timeout_add(2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    auto start = std::chrono::steady_clock::now();
    auto id = transfer_start(app, transfers, r);
    for (;;) {
      {
        std::lock_guard lock(transfers.mutex);
        if (!transfers.controls.count(id)) break;
      }
      // A run that hangs fails instead of holding the benchmark for ever.
      if (std::chrono::steady_clock::now() - start > kLongest) {
        std::fprintf(stderr, "no end after %d minutes: %s\n", static_cast<int>(kLongest.count()), shell.last.c_str());
        std::fflush(stderr);
        std::_Exit(1);
      }
      g_main_context_iteration(nullptr, TRUE);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    auto end = Json::parse(shell.last);
    if (end["state"] != "fini") {
      std::fprintf(stderr, "%s\n", shell.last.c_str());
      return 1;
    }
    std::printf("%.3f\n", secs);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
