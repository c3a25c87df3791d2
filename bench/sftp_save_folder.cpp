// Saves one small file over SFTP, as the editor's saves do (the time checked,
// the file replaced, its new time read), on a new connection each run, and
// prints per run the seconds of the connection's first save and the median
// of the saves after it. Used by bench/sftp-throughput (saves in a large
// folder against a small one).
//   bench_sftp_save_folder HOST PORT USER KEY REMOTE_FILE RUNS SAVES
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "sftp/connect.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/transfer_steps.hpp"

int main(int argc, char** argv) {
  using namespace tarnel;
  if (argc != 8) {
    std::fprintf(stderr, "usage: %s HOST PORT USER KEY REMOTE_FILE RUNS SAVES\n", argv[0]);
    return 2;
  }
  auto t = bench::key_target(argv);
  const std::string path = argv[5];
  const int runs = std::atoi(argv[6]);
  const int saves = std::max(2, std::atoi(argv[7]));
  try {
    for (int run = 0; run < runs; ++run) {
      auto o = sftp::open_target(t, sftp::Credentials{});
      // What the saves of one connection share, as the program keeps it.
      auto folders = std::make_shared<sftp::UploadFolders>();
      sftp::StampBook stamps;
      std::vector<double> later;
      double first = 0;
      for (int i = 0; i < saves; ++i) {
        const std::string text = "save " + std::to_string(run) + " " + std::to_string(i) + "\n";
        sftp::StagedUploads chain;
        chain.folders_ = folders;
        chain.wait_sweeps_ = false;
        sftp::SaveRun save(chain);
        sftp::UploadFolders::Saving saving(*folders);
        const auto start = std::chrono::steady_clock::now();
        sftp::write_file(*o.sftp, path, text, std::nullopt, save, stamps);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (i == 0) first = s;
        else later.push_back(s);
      }
      std::printf("%.5f %.5f\n", first, bench::median(later));
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
