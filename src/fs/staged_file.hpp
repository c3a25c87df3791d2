#pragma once
// Every replacement of a local file (a save, a download, a local copy) goes
// through StagedFile, so that what the user had survives every failure:
// - the file replaced is the one a chain of symbolic links at the
//   destination ends at, in that file's folder: the links stay links;
// - the new content fills a hidden temporary file of the program's own
//   beside it, which takes the old file's owner, group, permission bits and
//   extended attributes (access lists included), is flushed to the device
//   and renamed over the file only once whole;
// - where that file could not stand for the old one (more than one name,
//   an owner or an attribute this process may not give, a folder that
//   takes no new file while the file itself is writable), the file is
//   written in place instead, after its old bytes were copied aside; a
//   failure or a cancel puts them back.
// Every step acts relative to the file's folder, opened once (LocalPlace):
// a folder swapped meanwhile for a link never makes it write elsewhere, and
// one found moved or replaced before the file takes its place ends the
// replacement with folder_changed_text.
// Temporary files are held with an exclusive flock while they fill, and
// the ones no process holds any more and that have not changed for an hour
// (left by a process that was killed) are removed from a folder before the
// program writes into it.
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "fs/local_place.hpp"
#include "fs/posix.hpp"

namespace tarnel::fs {

// A new hidden temporary name of the program's own (".tarnel-", ten random
// letters and digits, ".part"), for a copy filled before it is renamed over
// its destination, here or on a server.
std::string staged_name();

// A new file of a staged name in the open folder `dir`, made with `mode`
// (less the umask), never through a link, and held with an exclusive flock
// as long as the descriptor is open (the clean-ups of every copy of the
// program leave it alone); `name` gets its name. Throws CommandError with
// the system's text.
UniqueFd create_staged(int dir, mode_t mode, std::string& name);

// Whether `name` (one path component) is a temporary name of the program's
// own as `staged_name` makes them: listings and searches leave such names
// out, and the copies into a folder clean up the ones left behind.
bool is_staged_name(std::string_view name);

// A name of the program's own on a server (a temporary file, a private
// folder, the folder that tells a file's other names) that an upload of this
// process is using: while the object lives, the clean-ups of this process
// leave everything under that name alone, whatever its age. Names hold ten
// random letters, so the name alone tells it, on any server.
class LiveName {
 public:
  LiveName() = default;
  explicit LiveName(std::string name);
  ~LiveName() { release(); }
  LiveName(LiveName&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
  LiveName& operator=(LiveName&& o) noexcept;
  LiveName(const LiveName&) = delete;
  LiveName& operator=(const LiveName&) = delete;
  // Gives the name up early (the file renamed or removed).
  void release();

 private:
  std::string name_;
};
// Whether `name` (one path component) is held by a LiveName of this process.
bool is_live_name(std::string_view name);

// How old a temporary file on a server must be before an upload into its
// folder removes it: a copy of another window or program may still be
// filling a younger one (no lock tells it there).
inline constexpr std::chrono::hours kServerLeftoverAge{24};

// A hidden name of the program's own for an old file set aside while it is
// replaced (".tarnel-", ten random letters and digits, ".old"). Such a file
// may hold the only copy of the old content: it is never cleaned up nor
// hidden; only the replacement that made it removes it.
std::string aside_name();
bool is_aside_name(std::string_view name);

// A hidden name of the program's own for a private folder on a server, where
// a new file is stored before it is renamed into place (".tarnel-", ten
// random letters and digits, ".dir"). Listings leave such names out.
std::string private_folder_name();
bool is_private_folder_name(std::string_view name);

// The end texts of a file replaced on a server, over SFTP and FTP alike:
// "{cause} : « {remote} » sur le serveur ne contient plus qu'une partie du
// nouveau contenu." (a write in place that stopped);
std::string partial_in_place_text(const std::string& cause, const std::string& remote);
// "Remplacement impossible, l'ancien fichier est resté en place : {error}"
// (an old file set aside and put back);
std::string old_file_kept_text(const std::string& error);
// "Remplacement impossible : l'ancien fichier est resté dans « {aside} » et
// le nouveau dans « {temp} » ({error})." (both left under names of the
// program's own).
std::string both_set_aside_text(const std::string& aside, const std::string& temp, const std::string& error);
// "L'ancien fichier mis de côté n'a pas pu être supprimé du serveur : il
// reste dans « {aside} » ({error})." (an old file set aside that the server
// keeps, told even when the replacement succeeded).
std::string aside_left_text(const std::string& aside, const std::string& error);

// The file a replacement of `path` writes: the end of the chain of symbolic
// links at `path` (the name a dangling link gives, for a file to create),
// in its folder's path without links. None when the chain ends at no file
// name ("x/.."). Throws CommandError: a loop of links, and a link that is
// not followed (see local_place.hpp: a link in a folder writable by
// everyone with the sticky bit that belongs neither to this process's user
// nor to the folder's owner, a link of another user to a folder not
// theirs; they would let anyone make the program write where they point).
std::optional<std::string> replace_target(const std::string& path);

// Removes from the folder `folder` (a descriptor; `dir` its path, which
// names it in the record of looks) the program's temporary files that no
// process holds and that have not changed for an hour (regular files only,
// never through a link). Each folder is looked at once a minute at most,
// and each look reads a bounded number of its entries, going on from where
// the last one stopped. Failures are ignored.
void clean_leftovers(int folder, const std::string& dir);

// Copies the whole of `from` (from its start) into `to` (from its start,
// which is empty): blocks shared where the file system can, else the
// system's copy, else reads and writes. Throws CommandError with the
// system's text.
void copy_file_bytes(int from, int to);

// "{cause} : l'ancien contenu n'a pas pu être remis en place ({error}), il
// est gardé dans « {copy} »." The end of a failed or cancelled in-place
// write whose old bytes could not be put back.
std::string old_content_kept_text(const std::string& cause, const std::string& error, const std::string& copy);
// Whether an error text says so (the transfers keep such a text after a
// cancel instead of the plain "cancelled").
bool tells_old_content_kept(std::string_view text);

struct StagedOptions {
  // False: a link at the destination is replaced by the new file, never
  // written through (the program's own caches).
  bool follow_links = true;
  // The permission bits a new file gets (exactly, whatever the umask);
  // none: 0666 less the umask.
  std::optional<mode_t> new_mode;
  // Without new_mode: the permission bits (07777 ignored beyond 0777) a new
  // file is made with, less the umask, its temporary file too from the
  // start (a download's source bits).
  std::optional<mode_t> create_mode;
};

class StagedFile {
 public:
  // Resolves the destination, cleans the folder's leftovers, and creates
  // the temporary file (or, for an in-place write, copies the old bytes
  // aside and empties the file). Throws CommandError with the system's text
  // (the folder is missing or refuses the file, the file may not be
  // written).
  explicit StagedFile(std::filesystem::path destination, StagedOptions options = {});
  // The same for a place already resolved (its last component taken as it
  // is, follow_links ignored).
  explicit StagedFile(LocalPlace place, StagedOptions options = {});
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // Where the new bytes go, from offset 0: the temporary file, or the file
  // itself when it is written in place (emptied first).
  int fd() const { return fd_.get(); }
  // The temporary file (empty when the file is written in place).
  const std::string& temp_path() const { return temp_; }
  // The file replaced (a link's target).
  const std::filesystem::path& destination() const { return destination_; }
  // The file's folder (O_PATH).
  int folder_fd() const { return place_.folder.get(); }
  bool in_place() const { return in_place_; }
  // The copy of the old bytes while the file is written in place.
  const std::string& kept_copy() const { return kept_copy_; }

  // Appends bytes at the end of what was written.
  void write(std::string_view bytes);
  // Empties the file (a copy that starts over).
  void restart();
  // Flushes the file to the device (unless `flush` is false, for copies of
  // a cache), gives it its permission bits, and renames it over the
  // destination; in place, drops the copy of the old bytes. `after` gets the
  // file's information once it is in place. Throws CommandError with the
  // system's text: the temporary file is then removed, or the old bytes put
  // back.
  void commit(bool flush = true, struct stat* after = nullptr);
  // Gives up: removes the temporary file, or puts the old bytes back. When
  // they cannot be put back, keeps their copy and throws CommandError with
  // old_content_kept_text (`cause`: the error that ended the copy, taken
  // from the exception being handled when empty). The destructor does the
  // same for a file neither committed nor abandoned, silently.
  void abandon(std::string cause = {});

 private:
  void open_in_place(const struct stat& old, int first_error);
  int kept_copy_folder() const { return kept_copy_folder_ ? kept_copy_folder_.get() : place_.folder.get(); }
  void put_back();
  // The old file's mode and capabilities, given again to the file written
  // in place.
  void restore_special_bits();

  LocalPlace place_;
  std::filesystem::path destination_;
  std::string temp_;       // path of the temporary file (for texts)
  std::string temp_name_;  // its name in the folder
  std::string kept_copy_;     // path of the copy of the old bytes (for texts)
  std::string kept_copy_name_;
  UniqueFd kept_copy_folder_;  // the copy's folder when not the file's own
  UniqueFd fd_;
  UniqueFd kept_copy_fd_;  // holds the copy of the old bytes (its lock)
  bool replaces_ = false;
  bool in_place_ = false;
  struct stat old_ {};
  std::optional<mode_t> new_mode_;
  std::optional<mode_t> create_mode_;
  std::string capability_;  // the old file's "security.capability", set again after the writes
  bool done_ = false;
};

}  // namespace tarnel::fs
