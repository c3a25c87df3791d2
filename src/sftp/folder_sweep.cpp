#include "sftp/folder_sweep.hpp"

#include <thread>

#include "fs/staged_file.hpp"
#include "sftp/other_names.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel::sftp {

namespace {

constexpr std::uint64_t kLeftoverAge = std::chrono::seconds(fs::kServerLeftoverAge).count();
// READDIRs in flight at most.
constexpr std::size_t kSweepInFlight = 1;
// How long the listing waits for the saves under way, at most each time.
constexpr std::chrono::seconds kMostYield{2};

// `probes_gone` receives how many folders of the check of other names went.
void sweep(SftpClient& c, UploadFolders& folders, const std::string& folder, const std::string& ours,
           std::optional<std::uint64_t> now, std::size_t& probes_gone) {
  SftpClient::Listing how;
  how.most = kSweepEntries;
  how.await_close = false;
  how.in_flight = kSweepInFlight;
  // A save under way goes first: its requests never wait behind the
  // listing's.
  how.before_request = [&] { folders.wait_no_save(kMostYield); };
  const auto items = c.read_dir(folder.empty() ? "." : folder, how);
  const std::string our_name = ours.starts_with(folder) ? ours.substr(folder.size()) : std::string();
  std::vector<std::string> probes;
  for (const auto& it : items) {
    if (!now && !our_name.empty() && it.name == our_name && it.attrs.mtime) now = *it.attrs.mtime;
    if (left_probe_folder(it)) probes.push_back(folder + it.name);
  }
  // Folders of the check of other names that a cut left: recognised by
  // their names, whatever their age (each holds a name of a file).
  if (!probes.empty()) probes_gone = remove_probe_folders(c, probes);
  // Ages are judged on the server's clock only: without it, no temporary
  // file goes.
  if (!now) return;
  std::vector<std::shared_ptr<SftpClient::Pending>> removals;
  try {
    for (const auto& it : items) {
      const auto& a = it.attrs;
      if (it.name == our_name || !fs::is_staged_name(it.name) || fs::is_live_name(it.name)) continue;
      if (!a.is_regular() || !a.mtime) continue;
      if (std::uint64_t(*a.mtime) + kLeftoverAge >= *now) continue;
      std::string body;
      put_str(body, folder + it.name);
      removals.push_back(c.send(FXP_REMOVE, body));
    }
    for (auto& p : removals) {
      auto taken = std::move(p);
      try {
        c.wait(taken);
      } catch (const SftpError& e) {
        if (e.status < 0) throw;
      }
    }
  } catch (...) {
    for (auto& p : removals) {
      if (p) c.abandon(p);
    }
    throw;
  }
}

}  // namespace

void start_folder_sweep(const std::shared_ptr<SftpClient>& c, const std::shared_ptr<UploadFolders>& folders,
                        const std::string& folder, const std::string& ours, std::optional<std::uint64_t> now) {
  folders->sweep_started(folder);
  try {
    std::thread([c, folders, folder, ours, now] {
      std::size_t probes_gone = 0;
      try {
        sweep(*c, *folders, folder, ours, now, probes_gone);
      } catch (const std::exception&) {
        // Failures are ignored: the uploads meet a dropped connection
        // themselves.
      }
      folders->sweep_ended(folder, probes_gone);
    }).detach();
  } catch (...) {
    folders->sweep_ended(folder, 0);
  }
}

}  // namespace tarnel::sftp
