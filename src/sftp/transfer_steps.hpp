#pragma once
// The remote steps of transfers over SFTP: walking a remote source, the size
// of a file, making a folder, copying one file either way in 256 KiB steps
// (progress and cancellation between steps; the SFTP requests themselves are
// pipelined), and removing a file. Each runs through the runner on a
// connection id and throws CommandError with the text for the user.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sftp/sftp_client.hpp"
#include "transfert/plan.hpp"

namespace tarnel {
class App;
class Sftps;
}  // namespace tarnel

namespace tarnel::sftp {

inline constexpr std::size_t kCopyChunk = 262144;

// Every item of a remote source, sorted by source path (byte order); a
// folder source starts with its own item. Links, ".DS_Store" and names that
// cannot be joined safely are left out. A tree deeper than limits().max_depth
// is refused whole; `cancel`, when given, is read before every listing.
std::vector<TransferItem> sftp_walk(App& app, Sftps& s, std::uint32_t conn, const std::string& path, bool is_dir,
                                    const std::atomic<bool>* cancel = nullptr);
std::uint64_t sftp_stat(App& app, Sftps& s, std::uint32_t conn, const std::string& path);
void sftp_ensure_dir(App& app, Sftps& s, std::uint32_t conn, const std::string& path);
// The temporary files of a transfer's uploads on the server: the rename that
// ends the last upload, sent without waiting for its answer (it would cost a
// round trip per file), which the next upload collects once its own OPEN is
// answered, or the transfer at its end; and the temporary files that a failed
// attempt could not remove because its connection had dropped.
struct StagedUploads {
  // Waits for the rename's answers. A refused rename removes its temporary
  // file, unless the destination was removed before it: the new content then
  // stays under the temporary name and the error says where. Throws
  // CommandError with the error, then and at every later call.
  void collect();

  // A temporary file that a dropped connection left. When a removal of
  // `destination` went out before its rename, it may hold the only copy.
  struct Leftover {
    std::string temp;
    std::string destination;  // empty: nothing was removed for it
  };

  std::shared_ptr<SftpClient> client_;
  std::shared_ptr<SftpClient::Pending> remove_;  // of the destination, before a plain rename
  std::shared_ptr<SftpClient::Pending> rename_;
  std::string temp_;
  std::string destination_;
  std::optional<std::string> failure_;
  bool in_doubt_ = false;  // failure_ is a rename whose outcome is not known
  bool kept_ = false;      // a temporary file holds the only copy of a file
  std::vector<Leftover> leftovers_;
};

// The end of a transfer's uploads: the last rename collected, then the
// temporary files left by dropped attempts removed (through the runner,
// failures ignored). A leftover whose destination was being removed is
// looked at first: when the destination is gone it is renamed over it (its
// content is whole), and when that fails it stays and the error names it.
// Throws the rename's error, unless the renames in doubt were all made.
void sftp_finish_uploads(App& app, Sftps& s, std::uint32_t conn, StagedUploads& staged);

// `each_attempt` runs before the first attempt and before the one retry
// after a reconnection (a transfer sets its byte counter back there).
// `previous`, when given, holds the rename of the transfer's previous
// upload and receives this one's. `counted`, when given, adds up the bytes
// counted in `control.done` by the attempts, as they are counted.
void sftp_upload(App& app, Sftps& s, std::uint32_t conn, const std::filesystem::path& local,
                 const std::string& remote, TransferControl& control,
                 const std::function<void()>& each_attempt = {}, StagedUploads* previous = nullptr,
                 std::uint64_t* counted = nullptr);
// `listed_size`, the size a listing gave for the file, spares asking for it:
// the reads then cover that much and find the end of a small file in one
// round trip. The copy fills a temporary file beside `local`, renamed over it
// once whole; a failure or a cancel removes only that file. What comes is
// held to the announced size: a copy that ends short fails, one that runs
// past it stops a little beyond and fails, unless the size asked again then
// matches what came (a file that changed since it was listed).
void sftp_download(App& app, Sftps& s, std::uint32_t conn, const std::string& remote,
                   const std::filesystem::path& local, TransferControl& control,
                   const std::function<void()>& each_attempt = {},
                   std::optional<std::uint64_t> listed_size = std::nullopt);
void sftp_remove_file(App& app, Sftps& s, std::uint32_t conn, const std::string& path);

// Opens another SFTP session to the same server, on an SSH connection of its
// own, or throws.
using ExtraSession = std::function<std::shared_ptr<SftpClient>()>;

// The same copies on a session, without the runner. A long download given
// `extra` reads its second half on that other connection (one SSH connection
// is bound by one core on each side); when the other connection cannot be
// opened, shows another server key or fails midway, `c` reads the rest.
// An upload writes into a hidden temporary name in the destination's folder
// and renames it over the destination at the end ("posix-rename@openssh.com"
// when the server offers it, else a remove and a rename), keeping the
// replaced file's permission bits; a failure or a cancel removes only that
// temporary file. A server that refuses the temporary name gets the file
// written in place.
void upload_file(SftpClient& c, const std::filesystem::path& local, const std::string& remote, TransferControl& control,
                 StagedUploads* previous = nullptr, std::uint64_t* counted = nullptr);
void download_file(SftpClient& c, const std::string& remote, const std::filesystem::path& local,
                   TransferControl& control, const ExtraSession& extra = {},
                   std::optional<std::uint64_t> listed_size = std::nullopt);

// The local destination of a remote item below `target`: the item's path
// relative to the folder holding the source root, each component checked
// (no empty, ".", ".." or NUL); nothing when it would leave `target`.
std::optional<std::filesystem::path> local_destination(const std::filesystem::path& target,
                                                       const std::string& source_root,
                                                       const std::string& item_path);

}  // namespace tarnel::sftp
