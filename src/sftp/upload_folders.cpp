// What the uploads of a connection learn of each folder: its clean-up, the
// owner and bits its new files get, whether it refuses renames; and the
// saves under way that the clean-ups wait for.
#include "sftp/transfer_steps.hpp"

#include <algorithm>
#include <thread>

namespace tarnel::sftp {

// Keeps, under one mutex, what a connection's uploads learn of each folder: which folders were
// claimed for a clean-up, the owner and permission bits its new files get, and whether it refuses
// renames. Each cache is emptied whole once it holds kMaxFolders entries (claim clears owners_
// too), so a folder can be claimed again. Clean-ups report through sweep_started and sweep_ended,
// which count running sweeps and add up probes per folder, while saves bracket themselves with
// save_began and save_ended. One condition variable wakes every waiter: wait_sweep and wait_sweeps
// wait for clean-ups, wait_no_save waits for saves.
bool UploadFolders::claim(const std::string& folder) {
  std::lock_guard lock(m_);
  if (swept_.size() >= kMaxFolders) {
    swept_.clear();
    owners_.clear();
  }
  return swept_.insert(folder).second;
}

void UploadFolders::sweep_started(const std::string& folder) {
  std::lock_guard lock(m_);
  ++sweeps_;
  if (folder_sweeps_.size() >= kMaxFolders) {
    // Only idle entries go, so a running count is never lost; their probe totals go with them.
    std::erase_if(folder_sweeps_, [](const auto& f) { return f.second.running == 0; });
  }
  ++folder_sweeps_[folder].running;
}

void UploadFolders::sweep_ended(const std::string& folder, std::size_t probes) {
  {
    std::lock_guard lock(m_);
    --sweeps_;
    auto& f = folder_sweeps_[folder];
    --f.running;
    f.probes += probes;
  }
  sweeps_cv_.notify_all();
}

std::size_t UploadFolders::wait_sweep(const std::string& folder, bool saving) {
  std::unique_lock lock(m_);
  auto running = [&] {
    auto it = folder_sweeps_.find(folder);
    return it != folder_sweeps_.end() && it->second.running > 0;
  };
  if (running()) {
    // A caller counted as a save stops counting while it waits, so a wait_no_save caller is not
    // held up by it; the notify wakes that caller.
    if (saving) --saves_;
    sweeps_cv_.notify_all();
    sweeps_cv_.wait(lock, [&] { return !running(); });
    if (saving) ++saves_;
  }
  auto it = folder_sweeps_.find(folder);
  // The probes of the folder's ended clean-ups, or 0 when it has no entry (never swept, or dropped
  // at the limit).
  return it == folder_sweeps_.end() ? 0 : it->second.probes;
}

void UploadFolders::save_began() {
  std::lock_guard lock(m_);
  ++saves_;
}

void UploadFolders::save_ended() {
  {
    std::lock_guard lock(m_);
    --saves_;
  }
  sweeps_cv_.notify_all();
}

void UploadFolders::wait_no_save(std::chrono::milliseconds most) {
  std::unique_lock lock(m_);
  // Gives up after `most` even if saves remain.
  sweeps_cv_.wait_for(lock, most, [&] { return saves_ == 0; });
}

void UploadFolders::wait_sweeps() {
  std::unique_lock lock(m_);
  sweeps_cv_.wait(lock, [&] { return sweeps_ == 0; });
}

std::optional<UploadFolders::Owner> UploadFolders::owner(const std::string& folder) {
  std::lock_guard lock(m_);
  auto it = owners_.find(folder);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

void UploadFolders::set_owner(const std::string& folder, Owner o) {
  std::lock_guard lock(m_);
  owners_[folder] = o;
}

std::optional<std::uint32_t> UploadFolders::new_mode(const std::string& folder) {
  std::lock_guard lock(m_);
  auto it = new_modes_.find(folder);
  if (it == new_modes_.end()) return std::nullopt;
  return it->second;
}

void UploadFolders::set_new_mode(const std::string& folder, std::uint32_t mode) {
  std::lock_guard lock(m_);
  if (new_modes_.size() >= kMaxFolders) new_modes_.clear();
  new_modes_[folder] = mode;
}

bool UploadFolders::renames_refused(const std::string& folder) {
  std::lock_guard lock(m_);
  return renames_refused_.count(folder) > 0;
}

void UploadFolders::refuse_renames(const std::string& folder) {
  std::lock_guard lock(m_);
  if (renames_refused_.size() >= kMaxFolders) renames_refused_.clear();
  renames_refused_.insert(folder);
}

}  // namespace tarnel::sftp
