#include "transfert/worker.hpp"

#include <filesystem>
#include <memory>
#include <system_error>

#include "ftp/ftps.hpp"
#include "ftp/transfer_ops.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/runtime.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel {

namespace {

void set_current(SharedTransfer& record, const TransferItem& item) {
  std::lock_guard lock(record.mutex);
  record.record.current = base_name(item.source);
}

void count_file(SharedTransfer& record) {
  std::lock_guard lock(record.mutex);
  ++record.record.files_done;
}

// A local folder with its missing parents; throws the system's text alone.
void make_local_folder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) throw CommandError(os_error_text(ec.value()));
}

void append(std::vector<TransferItem>& plan, std::vector<TransferItem> items) {
  for (auto& i : items) plan.push_back(std::move(i));
}

// Runs one item's step: each kind of failure ends the transfer with its text.
template <class F>
std::optional<std::string> failure_of(F&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

std::optional<std::string> sftp_copy(App& app, std::uint32_t conn, bool upload, const std::vector<TransferItem>& plan,
                                     SharedTransfer& record, TransferControl& control,
                                     sftp::StagedUploads& renames) {
  auto& s = app.state<Sftps>();
  for (const auto& item : plan) {
    if (control.cancel.load()) return kTransferCancelled;
    set_current(record, item);
    if (item.is_dir) {
      if (auto fault = failure_of([&] {
            if (upload) {
              sftp::sftp_ensure_dir(app, s, conn, item.destination);
            } else {
              make_local_folder(item.destination);
            }
          })) {
        return fault;
      }
      continue;
    }
    // Every attempt at the file, the retry after a reconnection included,
    // counts from the same start. A failed step leaves the destination as it
    // was: the copy steps fill a temporary file and remove only that.
    const std::uint64_t start = control.done.load();
    auto rewind = [&] { control.done.store(start); };
    if (auto fault = failure_of([&] {
          if (upload) {
            sftp::sftp_upload(app, s, conn, item.source, item.destination, control, rewind, &renames);
          } else {
            sftp::sftp_download(app, s, conn, item.source, item.destination, control, rewind, item.announced());
          }
        })) {
      return fault;
    }
    count_file(record);
  }
  return std::nullopt;
}

std::optional<std::string> sftp_transfer(App& app, std::uint32_t conn, bool upload, const std::vector<Source>& sources,
                                         const std::string& target, SharedTransfer& record,
                                         TransferControl& control, bool& kept) {
  auto& s = app.state<Sftps>();
  std::vector<TransferItem> plan;
  if (auto fault = failure_of([&] {
        if (upload) {
          plan = transfer_plan_local(sources, target);
          return;
        }
        for (const auto& src : sources) {
          append(plan, transfer_plan_remote(sftp::sftp_walk(app, s, conn, src.path, src.is_dir, &control.cancel),
                                            src.path, target));
        }
      })) {
    return fault;
  }
  transfer_en_cours(record, plan);
  sftp::StagedUploads renames;
  auto result = sftp_copy(app, conn, upload, plan, record, control, renames);
  // The last upload's rename is waited for, also when a later step failed;
  // a temporary file kept as the only copy of a file is named before any
  // other error.
  if (auto fault = failure_of([&] { sftp::sftp_finish_uploads(app, app.state<Sftps>(), conn, renames); });
      fault && (!result || renames.kept_)) {
    result = fault;
  }
  kept = renames.kept_;
  return result;
}

// The copy of every planned item on the transfer's own FTP connection; runs
// on the blocking pool. The connection says QUIT only after a full success.
std::optional<std::string> ftp_transfer_job(ftp::Connection& c, const std::vector<TransferItem>& plan, bool upload,
                                            TransferControl& control, SharedTransfer& record) {
  for (const auto& item : plan) {
    if (control.cancel.load()) return kTransferCancelled;
    set_current(record, item);
    if (upload) {
      if (item.is_dir) {
        ftp::ftp_mkdir_transfer(c, item.destination);
        continue;
      }
      if (auto fault = failure_of([&] { ftp::ftp_upload_file(c, item.source, item.destination, control); })) {
        return fault;
      }
    } else {
      if (item.is_dir) {
        if (auto fault = failure_of([&] { make_local_folder(item.destination); })) return fault;
        continue;
      }
      if (auto fault = failure_of(
              [&] { ftp::ftp_download_file(c, item.source, item.destination, control, item.announced()); })) {
        return fault;
      }
    }
    count_file(record);
  }
  c.quit();
  return std::nullopt;
}

std::optional<std::string> ftp_transfer(App& app, std::uint32_t conn, bool upload, const std::vector<Source>& sources,
                                        const std::string& target, SharedTransfer& record, TransferControl& control) {
  std::unique_ptr<ftp::Connection> c;
  std::vector<TransferItem> plan;
  if (auto fault = failure_of([&] {
        c = ftp::ftp_open_transfer_connection(app.state<Ftps>(), conn);
        if (upload) {
          plan = transfer_plan_local(sources, target);
          return;
        }
        for (const auto& src : sources) {
          append(plan, transfer_plan_remote(ftp::ftp_walk_remote(*c, src.path, src.is_dir, control), src.path, target));
        }
      })) {
    return fault;
  }
  transfer_en_cours(record, plan);
  try {
    return blocking([&] { return ftp_transfer_job(*c, plan, upload, control, record); });
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

}  // namespace

void transfer_en_cours(SharedTransfer& record, const std::vector<TransferItem>& plan) {
  auto totals = plan_totals(plan);
  std::lock_guard lock(record.mutex);
  record.record.total = totals.total;
  record.record.files_total = totals.files_total;
  record.record.state = kStateEnCours;
}

std::optional<std::string> transfer_worker(App& app, const std::string& protocol, std::uint32_t conn, bool upload,
                                           const std::vector<Source>& sources, const std::string& target,
                                           SharedTransfer& record, TransferControl& control) {
  std::optional<std::string> result;
  bool kept = false;
  if (protocol == "ftp") {
    result = ftp_transfer(app, conn, upload, sources, target, record, control);
  } else if (protocol == "sftp") {
    result = sftp_transfer(app, conn, upload, sources, target, record, control, kept);
  } else {
    return kUnknownProtocol;
  }
  // A step that the cancel interrupted may end on any error of its own; the
  // error naming a temporary file that holds the only copy of a file is
  // shown all the same.
  if (result && control.cancel.load() && !kept) return kTransferCancelled;
  return result;
}

}  // namespace tarnel
