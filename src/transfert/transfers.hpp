#pragma once
// The running transfers by id, and how one transfer is run and reported.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "transfert/plan.hpp"
#include "transfert/records.hpp"

namespace tarnel {

class App;

class Transfers {
 public:
  std::mutex mutex;  // guards `controls`, held for one insertion, lookup or removal
  std::unordered_map<std::uint32_t, std::shared_ptr<TransferControl>> controls;
  std::atomic<std::uint32_t> next_id{0};  // the first transfer is 1
};

inline constexpr const char* kNothingToTransfer = "Rien à transférer";

// What `transfer_start` was given.
struct TransferRequest {
  std::string protocol;  // "sftp" or "ftp"
  std::uint32_t conn = 0;
  bool upload = false;
  std::vector<Source> sources;
  std::string target;
  std::string label;
};

// Registers a transfer, starts its progress ticker and its task, and answers
// its id at once. Throws CommandError(kNothingToTransfer) for no source.
std::uint32_t transfer_start(App& app, Transfers& transfers, TransferRequest request);
// Sets the cancel flag of a registered transfer; nothing for another id.
void transfer_cancel(Transfers& transfers, std::uint32_t id);

// Every how long the ticker sends the progress.
inline constexpr int kTickMs = 250;

}  // namespace tarnel
