#include "transfert/worker.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "fs/staged_file.hpp"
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

// Small files go several at a time, either way. Each spends most of its time
// waiting for the server's answers, one after the other (an upload: the
// open, the writes and close, the rename; a download: the open, then the
// read): with a few in flight at once those waits overlap and the
// connection's thread takes their answers together. A lane copies one file
// at a time, an upload with the lane's own chain of renames; the caller
// makes each folder (remote or local) before it hands out a file that the
// folder holds. After the first failure nothing more is handed out and the
// files waiting for a lane are left alone; the ones already being copied
// end as they would have alone.
class CopyLanes {
 public:
  static constexpr std::size_t kWidth = 8;
  // Files below this size go to a lane; a larger one keeps many requests
  // in flight by itself.
  static constexpr std::uint64_t kSmall = 1u << 20;

  using Copy = std::function<std::optional<std::string>(std::size_t index, sftp::StagedUploads& renames)>;

  // `renames` receives one chain per lane; it must outlive the lanes.
  // At most `width` files at once (kWidth at most).
  CopyLanes(std::size_t width, Copy copy, std::deque<sftp::StagedUploads>& renames)
      : width_(std::min(width, kWidth)), copy_(std::move(copy)), renames_(renames) {}
  ~CopyLanes() { close(); }
  CopyLanes(const CopyLanes&) = delete;
  CopyLanes& operator=(const CopyLanes&) = delete;

  // Hands plan item `index` to a lane once one is free; false when a copy
  // already failed (the item is then not copied).
  bool hand(std::size_t index) {
    std::unique_lock lock(m_);
    if (busy_ == threads_.size() && threads_.size() < width_) {
      auto& chain = renames_.emplace_back();
      chain.folders_ = renames_.front().folders_;
      threads_.emplace_back([this, &chain] { run(chain); });
    }
    cv_.wait(lock, [&] { return busy_ < threads_.size() || fault_; });
    if (fault_) return false;
    queue_.push_back(index);
    ++busy_;
    cv_.notify_all();
    return true;
  }

  bool failed() {
    std::lock_guard lock(m_);
    return fault_.has_value();
  }

  // Waits for every file handed out so far; false when a copy failed.
  bool drain() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return busy_ == 0; });
    return !fault_.has_value();
  }

  // Waits for every file handed out; answers the failure of the earliest
  // one in plan order, with its index.
  std::optional<std::pair<std::size_t, std::string>> close() {
    {
      std::lock_guard lock(m_);
      closing_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lock(m_);
    return fault_;
  }

 private:
  void run(sftp::StagedUploads& chain) {
    std::unique_lock lock(m_);
    for (;;) {
      cv_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      const std::size_t index = queue_.front();
      queue_.pop_front();
      const bool skip = fault_.has_value();
      lock.unlock();
      std::optional<std::string> fault;
      if (!skip) fault = copy_(index, chain);
      lock.lock();
      if (fault && (!fault_ || index < fault_->first)) fault_.emplace(index, std::move(*fault));
      --busy_;
      cv_.notify_all();
    }
  }

  std::size_t width_;
  Copy copy_;
  std::deque<sftp::StagedUploads>& renames_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::size_t> queue_;
  std::size_t busy_ = 0;  // files handed out and not yet copied
  bool closing_ = false;
  std::optional<std::pair<std::size_t, std::string>> fault_;
  std::vector<std::thread> threads_;
};

// Copies the plan's items in order, small files through lanes. Each chain
// of renames in `renames` (the first for the files copied here) is left for
// the caller to end; downloads leave them empty. `starts`: the indices in
// the plan where the items of each source after the first begin.
//
// The local destinations of one source's items are all different, while
// two sources may name one path (a file, then a folder of the same name): a
// download goes on to the next source once the files of the one before have
// landed. A file too large for the lanes also waits for the files in them,
// so that the files of a download land in the plan's order but for the
// small ones that are side by side.
std::optional<std::string> sftp_copy(App& app, std::uint32_t conn, bool upload, const std::vector<TransferItem>& plan,
                                     const std::vector<std::size_t>& starts, SharedTransfer& record,
                                     TransferControl& control, std::deque<sftp::StagedUploads>& renames) {
  auto& s = app.state<Sftps>();
  // A failed step leaves the destination as it was: the copy steps fill a
  // temporary file and remove only that. Every attempt at a file, the retry
  // after a reconnection included, counts from the same start: it takes back
  // what its earlier attempt counted (other files may be counting at the
  // same time).
  auto copy_one = [&](const TransferItem& item, sftp::StagedUploads& chain) {
    if (upload) {
      std::uint64_t counted = 0;
      auto take_back = [&] { control.done.fetch_sub(std::exchange(counted, 0)); };
      sftp::sftp_upload(app, s, conn, item.source, item.destination, control, take_back, &chain, &counted);
      return;
    }
    std::atomic<std::uint64_t> counted{0};
    auto take_back = [&] { control.done.fetch_sub(counted.exchange(0)); };
    sftp::sftp_download(app, s, conn, item.source, item.destination, control, take_back, item.announced(), item.mode,
                        &counted);
  };
  std::optional<CopyLanes> lanes;
  std::optional<std::pair<std::size_t, std::string>> fault;
  for (std::size_t i = 0; i < plan.size() && !fault; ++i) {
    const auto& item = plan[i];
    if (control.cancel.load()) {
      fault.emplace(i, kTransferCancelled);
      break;
    }
    if (lanes && lanes->failed()) break;
    const bool boundary = std::binary_search(starts.begin(), starts.end(), i);
    if (!upload && lanes && (boundary || (!item.is_dir && item.size >= CopyLanes::kSmall)) && !lanes->drain()) break;
    set_current(record, item);
    if (item.is_dir) {
      if (auto f = failure_of([&] {
            if (upload) {
              sftp::sftp_ensure_dir(app, s, conn, item.destination, &renames.front());
            } else {
              make_local_folder(item.destination);
            }
          })) {
        fault.emplace(i, std::move(*f));
      }
      continue;
    }
    if (item.size < CopyLanes::kSmall) {
      if (!lanes) {
        // Each lane holds a file open on the server: a server that allows
        // few open files at once gets fewer lanes.
        std::uint64_t most = 0;
        if (auto f = failure_of([&] {
              most = sftp::with_sftp_session(app, s, conn, [](const std::shared_ptr<sftp::SftpLink>& l) {
                return l->sftp->server_limits().max_handles;
              });
            })) {
          fault.emplace(i, std::move(*f));
          break;
        }
        const std::size_t width =
            most == 0 ? CopyLanes::kWidth
                      : static_cast<std::size_t>(std::clamp<std::uint64_t>(most / 2, 1, CopyLanes::kWidth));
        lanes.emplace(
            width,
            [&](std::size_t index, sftp::StagedUploads& chain) -> std::optional<std::string> {
              auto f = failure_of([&] { copy_one(plan[index], chain); });
              if (!f) count_file(record);
              return f;
            },
            renames);
      }
      if (!lanes->hand(i)) break;
      continue;
    }
    if (auto f = failure_of([&] { copy_one(item, renames.front()); })) {
      fault.emplace(i, std::move(*f));
      break;
    }
    count_file(record);
  }
  if (lanes) {
    // The earliest failure in the plan's order is the one told.
    if (auto lane_fault = lanes->close(); lane_fault && (!fault || lane_fault->first < fault->first)) {
      fault = std::move(lane_fault);
    }
  }
  if (fault) return std::move(fault->second);
  return std::nullopt;
}

std::optional<std::string> sftp_transfer(App& app, std::uint32_t conn, bool upload, const std::vector<Source>& sources,
                                         const std::string& target, SharedTransfer& record,
                                         TransferControl& control, bool& kept) {
  auto& s = app.state<Sftps>();
  std::vector<TransferItem> plan;
  std::vector<std::size_t> starts;
  if (auto fault = failure_of([&] {
        if (upload) {
          plan = transfer_plan_local(sources, target);
          return;
        }
        for (const auto& src : sources) {
          if (!plan.empty()) starts.push_back(plan.size());
          append(plan, transfer_plan_remote(sftp::sftp_walk(app, s, conn, src.path, src.is_dir, &control.cancel),
                                            src.path, target));
        }
      })) {
    return fault;
  }
  transfer_en_cours(record, plan);
  std::deque<sftp::StagedUploads> renames(1);
  auto result = sftp_copy(app, conn, upload, plan, starts, record, control, renames);
  // The last upload's rename of each chain is waited for, also when a later
  // step failed; a temporary file kept as the only copy of a file is named
  // before any other error.
  for (auto& chain : renames) {
    if (auto fault = failure_of([&] { sftp::sftp_finish_uploads(app, app.state<Sftps>(), conn, chain); });
        fault && (!result || (chain.kept_ && !kept))) {
      result = fault;
    }
    kept = kept || chain.kept_;
    // Old bytes put back at the end: the file is as it was.
    if (chain.restored_ && result && fs::tells_old_content_kept(*result)) result = *chain.restored_;
  }
  // A file written in place and left with part of its new content is told
  // before any error but a kept copy, a cancel included.
  for (auto& chain : renames) {
    if (!kept && chain.partial_) {
      result = chain.partial_->text;
      kept = true;
    }
  }
  // Old files set aside that the server kept are told once all went well.
  if (!result) {
    std::string notes;
    for (auto& chain : renames) {
      for (const auto& n : chain.notes_) notes += (notes.empty() ? "" : " ") + n;
    }
    if (!notes.empty()) {
      kept = true;
      result = notes;
    }
  }
  return result;
}

// The copy of every planned item on the transfer's own FTP connection; runs
// on the blocking pool. The connection says QUIT only after a full success.
// `kept`: the error tells of a file the failure left changed on the server.
std::optional<std::string> ftp_transfer_job(ftp::Connection& c, const std::vector<TransferItem>& plan, bool upload,
                                            TransferControl& control, SharedTransfer& record, bool& kept,
                                            const std::function<std::unique_ptr<ftp::Connection>()>& reconnect) {
  ftp::FtpUploads uploads;
  uploads.reconnect = reconnect;
  // What uploads that succeeded leave to tell (old files set aside that
  // stay), told once the transfer is over, before a later failure or a
  // cancel.
  std::string notes;
  auto with_notes = [&](std::string fault) {
    if (notes.empty()) return fault;
    kept = true;
    return notes + " " + fault;
  };
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& item = plan[i];
    if (control.cancel.load()) return with_notes(kTransferCancelled);
    set_current(record, item);
    if (upload) {
      if (item.is_dir) {
        ftp::ftp_mkdir_transfer(c, item.destination, &uploads);
        continue;
      }
      uploads.next_file_follows = i + 1 < plan.size() && !plan[i + 1].is_dir;
      if (auto fault = failure_of([&] {
            try {
              ftp::ftp_upload_file(c, item.source, item.destination, control, &uploads);
            } catch (const ftp::UploadLeftError&) {
              kept = true;
              throw;
            }
          })) {
        return with_notes(*fault);
      }
      if (!uploads.note.empty()) notes += (notes.empty() ? "" : " ") + uploads.note;
    } else {
      if (item.is_dir) {
        if (auto fault = failure_of([&] { make_local_folder(item.destination); })) return fault;
        continue;
      }
      if (auto fault = failure_of(
              [&] { ftp::ftp_download_file(c, item.source, item.destination, control, item.announced(), item.mode); })) {
        return fault;
      }
    }
    count_file(record);
  }
  c.quit();
  if (!notes.empty()) {
    kept = true;
    return notes;
  }
  return std::nullopt;
}

std::optional<std::string> ftp_transfer(App& app, std::uint32_t conn, bool upload, const std::vector<Source>& sources,
                                        const std::string& target, SharedTransfer& record, TransferControl& control,
                                        bool& kept) {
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
    auto reconnect = [&app, conn] { return ftp::ftp_open_transfer_connection(app.state<Ftps>(), conn); };
    return blocking([&] { return ftp_transfer_job(*c, plan, upload, control, record, kept, reconnect); });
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
    result = ftp_transfer(app, conn, upload, sources, target, record, control, kept);
  } else if (protocol == "sftp") {
    result = sftp_transfer(app, conn, upload, sources, target, record, control, kept);
  } else {
    return kUnknownProtocol;
  }
  // A step that the cancel interrupted may end on any error of its own; the
  // error naming a temporary file that holds the only copy of a file, a
  // file that holds part of the new content, or the copy that keeps a
  // file's old content is shown all the same.
  if (result && control.cancel.load() && !kept && !fs::tells_old_content_kept(*result)) return kTransferCancelled;
  return result;
}

}  // namespace tarnel
