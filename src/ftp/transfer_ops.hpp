#pragma once
// The FTP side of transfers: a control connection of the transfer's own,
// made from a copy of the session's settings, the walk of a remote source,
// folder creation, and the copy of one file either way with the transfer's
// byte counter and cancel flag (checked before every read: of at most 8192
// bytes from a local file, of what the data connection holds, up to
// kTransferBuffer bytes, from a server). All of it blocks; failures throw
// CommandError with the user's text.
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/staged_file.hpp"
#include "ftp/ftp_client.hpp"
#include "ftp/listing.hpp"
#include "ftp/kept_copy.hpp"
#include "ftp/private_folder.hpp"
#include "lib/command.hpp"
#include "transfert/plan.hpp"

namespace tarnel {

class Ftps;

namespace ftp {

inline constexpr std::size_t kTransferBuffer = 262144;
inline constexpr std::size_t kTransferRead = 8192;
inline constexpr std::size_t kTransferSend = 65536;

// A new logged-in connection with the settings of session `conn` ("Connexion
// fermée" for an id that is not open); the session's own connection is left
// alone.
std::unique_ptr<Connection> ftp_open_transfer_connection(Ftps& ftps, std::uint32_t conn);

// A file: one item with the size from SIZE (0 when the server gives none).
// A folder: the folder, then everything under it but links, ".DS_Store",
// "." and "..", sorted by path bytes, walked with the rules of TreeWalk; the
// cancel flag is read before each listing ("Transfert annulé").
std::vector<TransferItem> ftp_walk_remote(Connection& c, const std::string& path, bool is_dir,
                                          const TransferControl& control);

// What the uploads of one transfer learn as they go: the entries of each
// destination folder (listed once, before the first file goes there) and
// the server's refusals, so that later files skip steps that cannot work.
struct FtpUploads {
  struct Folder {
    std::map<std::string, FtpEntryKind> kinds;  // of each entry, with the files uploaded since
    bool listed = false;                        // `kinds` holds every entry of the folder
    bool hidden_refused = false;                // a temporary name was refused here
    // A new file made here, as LIST shows it (its owner, group and mode),
    // once asked; none when the server told nothing.
    std::optional<FtpListEntry> new_file;
    bool new_file_asked = false;
    bool deletes_refused = false;  // an old file set aside here could not be removed
  };
  std::map<std::string, Folder> folders;
  bool renames_refused = false;  // renames are refused even to a free name
  bool chmod_refused = false;    // SITE CHMOD is refused
  // Temporary files an upload made or may have made and could not remove
  // (its connection failed first): the next upload removes them first.
  // A path ending with "/" is a private folder (RMD).
  std::vector<std::string> unremoved;
  PrivateFolderSupport private_folders;
  // A transfer's uploads list a folder before its first file (and sweep its
  // leftovers with that listing, leftover_sweep.hpp); saves list none.
  bool list_folders = true;
  // Set by the caller before each upload: another file's upload follows at
  // once on this connection. The rename that ends this one then asks for
  // that file's passive port in the same round trip.
  bool next_file_follows = false;
  // Old files set aside that the server would not remove, by the path of
  // the file they were set aside from: the next upload of that file removes
  // its own first.
  std::map<std::string, std::string> asides_left;
  // What the last upload left to tell though it succeeded (an old file set
  // aside that stays, fs::aside_left_text); empty otherwise.
  std::string note;
  // Opens a new connection, where the caller can, to put the old content
  // of a file written in place back after the upload's own connection
  // failed.
  std::function<std::unique_ptr<Connection>()> reconnect;
  // Forgets what the folders held and which took no temporary name (known
  // for one transfer, perhaps stale after it); the folders cleaned up, what
  // a new file gets and what the server refuses stay known.
  void forget_entries();
};

// MKD; every failure is ignored (the folder may exist already). A folder it
// made is known to `uploads`, when given, as empty: the first upload into it
// lists nothing.
void ftp_mkdir_transfer(Connection& c, const std::string& path, FtpUploads* uploads = nullptr);

// An upload's failure that leaves the server in a state only this text
// tells: a file written in place that holds part of the new content
// (PartialWriteError), or an old file and its replacement both under other
// names. It is shown even after a cancel.
struct UploadLeftError : CommandError {
  using CommandError::CommandError;
};

// A write in place that failed after the server took it:
// partial_in_place_text of `cause`, what cut it.
struct PartialWriteError : UploadLeftError {
  PartialWriteError(const std::string& cause, const std::string& remote);
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

// The end texts of a replacement (src/fs/staged_file.hpp).
using fs::both_set_aside_text;
using fs::old_file_kept_text;
using fs::partial_in_place_text;

// The upload of one local file over `remote`:
// - Temporary files and private folders that an earlier upload with
//   `uploads` could not remove are removed first, by name.
// - Before the first file into a folder, a transfer lists the folder (one
//   bounded listing) and sweeps its leftovers (leftover_sweep.hpp); a save
//   (not `list_folders`) lists nothing.
// - A destination that exists is looked at with LIST: a link, a file of
//   more than one name, or one whose owner or group a new file in that
//   folder does not get, is written in place. What a new file gets (owner,
//   group, mode) is learnt once per folder from an empty file of the
//   program's own, removed at once.
// - STOR into a hidden temporary name in the destination's folder, or, where
//   a new file there would be more open than the file it replaces, in a
//   private folder (private_folder.hpp; none to be had: written in place);
//   a new file whose mode differs gets the old one's (SITE CHMOD, checked
//   in the listing after), or, when the server refuses or does not make it,
//   the file is written in place. Then RNFR and RNTO over the destination.
//   A server that refuses to rename over an existing file gets the old file
//   renamed aside first (a ".old" name of the program's), the new one
//   renamed into place and the old one removed; when the second rename
//   fails the old file is renamed back (old_file_kept_text), and when that
//   fails too both stay where they are (both_set_aside_text, an
//   UploadLeftError). An old file set aside that the server will not remove
//   is told in `note`, removed at the next upload of the file, and no more
//   files of that folder are set aside meanwhile (written in place).
// - A server that refuses the temporary name (5xx), or renames even to a
//   free name, gets the file written in place (kept_copy.hpp): its old
//   bytes are copied aside first (a file known to be there that cannot be
//   read is not written), and put back after a failure or a cancel; when
//   that fails the copy stays and the text names it (an UploadLeftError). A
//   file that had no old content and is left with part of the new one says
//   so (PartialWriteError).
// A cancelled or failed copy closes the data connection at once, reads the
// server's reply to the STOR, so that the next command gets its own reply,
// and removes the temporary file; a data connection that stalled for
// io_timeout() gives the connection up instead of waiting that long again
// for the reply. `uploads` carries what the transfer's earlier files
// learnt; without it each call starts afresh.
void ftp_upload_file(Connection& c, const std::string& local, const std::string& remote, TransferControl& control,
                     FtpUploads* uploads = nullptr);
// The same steps with bytes in memory (a save). `old`, when given, holds the
// old bytes of a file written in place across the runs of one save: a run
// whose put-back failed leaves them there (PartialWriteError), for the save
// to put back on a new connection.
void ftp_upload_bytes(Connection& c, std::string_view bytes, const std::string& remote, TransferControl& control,
                      FtpUploads* uploads = nullptr, KeptCopy* old = nullptr);

// RETR into a temporary file beside `local`, renamed over it once whole; a
// failure or a cancel removes only that file. With an announced size, a copy
// that ends short fails (unless SIZE asked again gives what came), and one
// that runs past it stops a little beyond and fails. A new local file is
// made with `listed_mode` (the bits a listing gave) less the umask; a file
// replaced keeps its own.
void ftp_download_file(Connection& c, const std::string& remote, const std::string& local, TransferControl& control,
                       std::optional<std::uint64_t> announced_size = std::nullopt,
                       std::optional<std::uint32_t> listed_mode = std::nullopt);

// "Transfert annulé" once the cancel flag is set, whatever `e` was; else its text.
std::string transfer_error_text(const std::exception& e, const TransferControl& control);

}  // namespace ftp
}  // namespace tarnel
