#pragma once
// What a transfer plans and how a running copy is steered: shared by the
// transfers and by the copy steps of each back end.
#include <atomic>
#include <cstdint>
#include <string>

namespace tarnel {

// One entry of a transfer plan.
struct TransferItem {
  std::string source;       // full source path
  std::string destination;  // filled by the transfers before the copy
  std::uint64_t size = 0;   // bytes
  bool is_dir = false;
};

// The shared control of one running transfer: the copy steps only add to
// `done` and only read `cancel`.
struct TransferControl {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> cancel{false};
};

// The error text of a cancelled copy.
inline constexpr const char* kTransferCancelled = "Transfert annulé";

}  // namespace tarnel
