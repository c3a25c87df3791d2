#pragma once
// The records every piece of a transfer shares: the control through which a
// copy is counted and cancelled, the progress record the page sees, the
// payload of "qvl-changed", and the base name of a path.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json.hpp"

namespace tarnel {

class App;

// The shared control of one running transfer: the copy steps only add to
// `done` and only read `cancel`. Shared by reference (or shared_ptr).
struct TransferControl {
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> cancel{false};
};

// The error text of a cancelled copy.
inline constexpr const char* kTransferCancelled = "Transfert annulé";

// The size a server announced for a file it sends (listing, SIZE, STAT),
// against what a download really got. A file that changed since it was
// announced is still copied whole when the size asked again (`fresh`)
// matches what came.
struct AnnouncedSize {
  // How far past the announced size a download reads before it stops.
  static constexpr std::uint64_t kMargin = 262144;

  std::optional<std::uint64_t> size;  // none: the server gave no size

  // Where a download stops reading: the size, the margin and one byte more,
  // which tells that the server went past it.
  std::uint64_t read_limit() const;
  // Whether `got` bytes need the size asked again before they count.
  bool in_doubt(std::uint64_t got) const { return size && got != *size; }
  // Throws CommandError with the user's text when `got` bytes are neither the
  // announced size nor `fresh`.
  void check(std::uint64_t got, std::optional<std::uint64_t> fresh) const;
};

// The states of a transfer.
inline constexpr const char* kStatePreparation = "preparation";
inline constexpr const char* kStateEnCours = "en_cours";
inline constexpr const char* kStateFini = "fini";
inline constexpr const char* kStateErreur = "erreur";
inline constexpr const char* kStateAnnule = "annule";

// The progress record of one transfer (payload of "transfert").
struct Transfer {
  std::uint32_t id = 0;
  bool upload = false;
  std::string label;
  std::string name;
  std::string target;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::uint64_t files_done = 0;
  std::uint64_t files_total = 0;
  std::string current;
  std::string state = kStatePreparation;
  std::optional<std::string> error;
};

// The twelve keys, in their order; `error` null when absent.
Json transfer_to_json(const Transfer& t);

// A record shared by the worker, the ticker and the end task, behind its
// lock. `finished` is set with the end state: no progress event goes out
// after that.
struct SharedTransfer {
  std::mutex mutex;
  Transfer record;
  bool finished = false;
  // Held around taking a copy and emitting it, so that events of one
  // transfer leave in the order their copies were taken.
  std::mutex emit_mutex;
};

// A copy of the record taken under its lock.
Transfer transfer_record_clone(SharedTransfer& t);

// The payload of "qvl-changed": something changed at `path` on `backend`
// ("local", "sftp:3", "ftp:1").
struct QvlChanged {
  std::string backend;
  std::string path;
};

Json qvl_changed_to_json(const QvlChanged& q);
// Sends "qvl-changed" to every window.
void emit_qvl_changed(App& app, const QvlChanged& q);

// The base name of a path: trailing "/" dropped, then what follows the last
// "/". Only "/" separates; "/" alone gives "".
std::string base_name(std::string_view path);

}  // namespace tarnel
