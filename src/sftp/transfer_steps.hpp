#pragma once
// The remote steps of transfers over SFTP: walking a remote source, the size
// of a file, making a folder, copying one file either way in 256 KiB steps
// (progress and cancellation between steps; the SFTP requests themselves are
// pipelined), and removing a file. Each runs through the runner on a
// connection id and throws CommandError with the text for the user.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sftp/sftp_client.hpp"
#include "transfert/plan.hpp"

namespace tarnel {
class App;
class Sftps;
}  // namespace tarnel

namespace tarnel::sftp {

inline constexpr std::size_t kCopyChunk = 262144;

// Throws CommandError(kTransferCancelled) once the transfer is cancelled.
void check_cancel(const TransferControl& control);

// Every item of a remote source, sorted by source path (byte order); a
// folder source starts with its own item. Links, ".DS_Store" and names that
// cannot be joined safely are left out. A tree deeper than limits().max_depth
// is refused whole; `cancel`, when given, is read before every listing.
std::vector<TransferItem> sftp_walk(App& app, Sftps& s, std::uint32_t conn, const std::string& path, bool is_dir,
                                    const std::atomic<bool>* cancel = nullptr);
std::uint64_t sftp_stat(App& app, Sftps& s, std::uint32_t conn, const std::string& path);
// `uploads`, when given, learns that the folder was made here: a new folder
// holds no temporary files of earlier copies to clean up.
struct StagedUploads;
void sftp_ensure_dir(App& app, Sftps& s, std::uint32_t conn, const std::string& path,
                     StagedUploads* uploads = nullptr);

// What the uploads of one transfer (or the saves of one connection) learn
// about the server's folders, shared by their chains of renames: the folders
// already cleaned of earlier copies' temporary files (the clean-ups still
// running), the owner and the bits the server gives new files in a folder,
// and whether the server refuses renames there.
struct UploadFolders {
  // Whether `folder` still has to be cleaned (true once per folder).
  bool claim(const std::string& folder);
  // A clean-up of `folder` started or ended (folder_sweep.hpp), having
  // removed `probes` folders of the check of other names that cuts left.
  void sweep_started(const std::string& folder);
  void sweep_ended(const std::string& folder, std::size_t probes);
  // Waits for the clean-ups under way to end.
  void wait_sweeps();
  // Waits for the clean-ups of `folder` under way to end (a save does not
  // count as under way meanwhile: they do not wait for it); answers how
  // many folders of the check they have removed there so far.
  std::size_t wait_sweep(const std::string& folder, bool saving);
  // A save began or ended; the clean-ups wait while saves run, up to `most`.
  void save_began();
  void save_ended();
  void wait_no_save(std::chrono::milliseconds most);
  // A save under way, for its life.
  struct Saving {
    explicit Saving(UploadFolders& folders) : f(folders) { f.save_began(); }
    ~Saving() { f.save_ended(); }
    Saving(const Saving&) = delete;
    Saving& operator=(const Saving&) = delete;
    UploadFolders& f;
  };
  using Owner = std::pair<std::uint32_t, std::uint32_t>;
  std::optional<Owner> owner(const std::string& folder);
  void set_owner(const std::string& folder, Owner o);
  // The permission bits the server gives a file made in `folder` without
  // any, once a probe learnt them.
  std::optional<std::uint32_t> new_mode(const std::string& folder);
  void set_new_mode(const std::string& folder, std::uint32_t mode);
  // Whether a rename into `folder` was refused: its files are written in
  // place from then on.
  bool renames_refused(const std::string& folder);
  void refuse_renames(const std::string& folder);

  // The folders remembered at most; past it, they are forgotten (cleaned
  // again by their next upload).
  static constexpr std::size_t kMaxFolders = 4096;

 private:
  std::mutex m_;
  std::condition_variable sweeps_cv_;
  std::size_t sweeps_ = 0;
  std::size_t saves_ = 0;
  std::set<std::string> swept_;
  std::map<std::string, Owner> owners_;
  std::map<std::string, std::uint32_t> new_modes_;
  std::set<std::string> renames_refused_;
  struct FolderSweeps {
    int running = 0;
    std::size_t probes = 0;  // folders of the check removed
  };
  std::map<std::string, FolderSweeps> folder_sweeps_;
};

// The temporary files of a transfer's uploads on the server: the rename that
// ends the last upload, sent without waiting for its answer (it would cost a
// round trip per file), which the next upload collects once its own OPEN is
// answered, or the transfer at its end; and the replacements whose outcome a
// dropped connection left in doubt, looked at again on a live connection.
// The first rename of a chain is waited for: a server that refuses renames
// gets its files written in place.
class KeptCopy;

struct StagedUploads {
  // Waits for the rename's answer. A refused rename removes its temporary
  // file. Throws CommandError with the error, then and at every later call.
  void collect();

  // A replacement that a dropped connection interrupted: its temporary file,
  // the file it replaces and, when that file was moved aside first, the
  // aside name. With no destination, a file of ours that is only to go.
  struct Leftover {
    std::string temp;
    std::string destination;  // empty: nothing but the removal of `temp`
    std::string aside;
    std::string asked;        // the destination the transfer named
    bool probe_folder = false;  // `temp` is a folder of OtherNames, to remove
  };
  // A file written in place whose copy failed or was cancelled partway.
  struct Partial {
    std::string destination;  // the destination the transfer named
    std::string written;      // the file written (a link's target)
    std::string text;
    std::string cause;        // the error that stopped the write
  };

  std::shared_ptr<UploadFolders> folders_ = std::make_shared<UploadFolders>();
  // The end of the chain waits for the clean-ups of its folders (a
  // transfer's); a save's chain does not.
  bool wait_sweeps_ = true;
  std::shared_ptr<SftpClient> client_;
  std::shared_ptr<SftpClient::Pending> rename_;
  std::string temp_;
  std::string destination_;
  std::string asked_;
  std::optional<std::string> failure_;
  bool renames_known_ = false;  // a rename of this chain was made
  bool in_doubt_ = false;  // failure_ is a rename whose outcome is not known
  bool kept_ = false;      // the old and the new content are both under names of ours
  std::optional<Partial> partial_;
  // The old bytes of a file written in place, kept until its new bytes are
  // whole: a run after a reconnection uses them (the file may hold part of
  // the new bytes by then), and the end of the transfer puts them back when
  // no run could.
  struct KeptCopyOf {
    std::string written;  // the file written in place
    std::shared_ptr<KeptCopy> bytes;
    std::optional<std::uint32_t> atime, mtime;  // the file's times before
  };
  std::optional<KeptCopyOf> kept_copy_;
  // The error of a write in place whose old bytes the end of the transfer
  // put back (the file is as it was).
  std::optional<std::string> restored_;
  // What replacements that succeeded leave to tell: old files set aside
  // that the server would not remove (fs::aside_left_text).
  std::vector<std::string> notes_;
  std::vector<Leftover> leftovers_;
};

// The end of a transfer's uploads: the last rename collected, then the
// temporary files left by dropped attempts removed (through the runner,
// failures ignored), and each replacement left in doubt finished or undone:
// a temporary file that did not take its destination's name is renamed over
// it (its content is whole), a file set aside goes once the new one is in
// place or back when it cannot be. Throws the rename's error, unless the
// renames in doubt were all made.
void sftp_finish_uploads(App& app, Sftps& s, std::uint32_t conn, StagedUploads& staged);


// `each_attempt` runs before the first attempt and before the one retry
// after a reconnection (a transfer sets its byte counter back there).
// `previous`, when given, is the transfer's chain of renames: it holds the
// rename of the previous upload and receives this one's, and what a dropped
// connection left in doubt, for sftp_finish_uploads; without it the upload
// ends its own chain. `counted`, when given, adds up the bytes counted in
// `control.done` by the attempts, as they are counted.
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
// matches what came (a file that changed since it was listed). A new local
// file is made with the source's permission bits less the umask
// (`listed_mode`, else those the server gives for the open file, when it
// is asked for its size); a file replaced keeps its own. `counted`, when
// given, adds up the bytes the attempts count in `control.done`, as they are
// counted (downloads that run side by side each take back their own).
void sftp_download(App& app, Sftps& s, std::uint32_t conn, const std::string& remote,
                   const std::filesystem::path& local, TransferControl& control,
                   const std::function<void()>& each_attempt = {},
                   std::optional<std::uint64_t> listed_size = std::nullopt,
                   std::optional<std::uint32_t> listed_mode = std::nullopt,
                   std::atomic<std::uint64_t>* counted = nullptr);
void sftp_remove_file(App& app, Sftps& s, std::uint32_t conn, const std::string& path);

// Opens another SFTP session to the same server, on an SSH connection of its
// own, or throws.
using ExtraSession = std::function<std::shared_ptr<SftpClient>()>;

// The same copies on a session, without the runner. A long download given
// `extra` reads its second half on that other connection (one SSH connection
// is bound by one core on each side); when the other connection cannot be
// opened, shows another server key or fails midway, `c` reads the rest.
// An upload writes into a hidden temporary name in the destination's folder
// (a link's target's folder: the link stays), made 0600 and given the
// replaced file's permission bits, owner and group before its first byte, and
// renames it over the destination at the end ("posix-rename@openssh.com" when
// the server offers it; else the old file is renamed aside first, and removed
// once the new one has its name, or put back). A failure or a cancel removes
// only that temporary file. The file is written in place when the server
// refuses the temporary name, the old owner or bits, or renames, or when the
// file has other names (hard links, other_names.hpp); its old bytes are
// copied aside first and put back after a failure or a cancel (kept_copy.hpp).
// The first upload into a folder starts its clean-up (folder_sweep.hpp).
void upload_file(SftpClient& c, const std::filesystem::path& local, const std::string& remote, TransferControl& control,
                 StagedUploads* previous = nullptr, std::uint64_t* counted = nullptr);
// The same steps with bytes in memory (a save), its renames waited for.
// `chain` is shared by the attempts of one save: what a dropped attempt left
// in doubt is settled by the next one, and sftp_finish_uploads removes the
// temporary files the attempts could not.
void replace_with_bytes(SftpClient& c, std::string_view bytes, const std::string& remote, StagedUploads& chain);
void download_file(SftpClient& c, const std::string& remote, const std::filesystem::path& local,
                   TransferControl& control, const ExtraSession& extra = {},
                   std::optional<std::uint64_t> listed_size = std::nullopt,
                   std::optional<std::uint32_t> listed_mode = std::nullopt,
                   std::atomic<std::uint64_t>* counted = nullptr);

// The local destination of a remote item below `target`: the item's path
// relative to the folder holding the source root, each component checked
// (no empty, ".", ".." or NUL); nothing when it would leave `target`.
std::optional<std::filesystem::path> local_destination(const std::filesystem::path& target,
                                                       const std::string& source_root,
                                                       const std::string& item_path);

}  // namespace tarnel::sftp
