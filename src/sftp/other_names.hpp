#pragma once
// Whether a file on a server has other names (hard links), which a
// replacement through a new file would leave holding the old content.
//
// SFTP version 3 attributes carry no link count, and OpenSSH's server tells
// it only in the long names of a folder's listing. Listing the file's folder
// costs what the folder holds; instead, the file is given one more name for
// a moment, in a new empty folder of the program's own beside it (0700, a
// ".part" name), and that folder's listing, of one entry, tells the count: a
// cost that does not grow with the folder, and no round trip of its own when
// its requests go out with the upload's first ones.
//
// The extra name lasts no longer than that listing: its removal and the
// folder's are sent right behind the listing's READDIR, before any byte of
// the upload, and the server handles them in that order. A cut between the
// first requests and those removals leaves the folder; it is recognised by
// its name (a ".part" folder holding "n") and removed by the next listing
// of its folder (sftp_list) or the next clean-up there (folder_sweep.hpp,
// started by the first upload into the folder). A file that seems to have
// other names is asked again once that clean-up has removed such folders:
// they are not its names.
//
// Where the server cannot ("hardlink@openssh.com" missing or refused, no
// count in the long name), the file's folder is read until the file's entry.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fs/staged_file.hpp"
#include "sftp/sftp_client.hpp"

namespace tarnel::sftp {

class OtherNames {
 public:
  // Sends the first requests for the regular file `path` (nothing when the
  // server has no "hardlink@openssh.com").
  void ask(SftpClient& c, const std::string& path);
  // The path asked about (empty before ask).
  const std::string& path() const { return path_; }
  // Once the first requests are answered: sends the listing of the new
  // folder and, behind it, the removal of the extra name and the folder.
  // Never waits for more than those first answers.
  void list();
  // The answer: true when the file has other names; nothing when the probe
  // could not tell. A failed connection is thrown.
  std::optional<bool> answer();
  // Drops what is in flight (an upload that fails, or the destructor);
  // what was made is removed.
  void abandon();
  // The new folder when it may still be there (the connection failed before
  // its removal was answered), for a clean-up on a live connection
  // (remove_probe_folder); else empty.
  const std::string& left() const { return left_; }
  OtherNames() = default;
  OtherNames(const OtherNames&) = delete;
  OtherNames& operator=(const OtherNames&) = delete;
  ~OtherNames() { abandon(); }

 private:
  // Takes the first answers; sends the listing when `listing`, then the
  // removals.
  void settle(bool listing);
  // Waits for the removals' answers (until `deadline` at most).
  void removed(std::optional<Deadline> deadline);
  void clean();
  std::shared_ptr<SftpClient> client_;
  std::string path_, folder_;
  std::shared_ptr<SftpClient::Pending> made_, linked_, opened_, listed_, unlinked_, rmdired_;
  bool settled_ = false;
  bool removals_sent_ = false;
  std::optional<bool> answer_;
  std::string left_;
  // The folder, while it may be on the server: other clean-ups of this
  // process leave it alone.
  fs::LiveName live_;
};

// Whether `name` in `folder` (with its final "/") has other names, as the
// long names of the folder's listing tell, read until its entry: false when
// the server tells no counts or the entry is not there; true when the folder
// holds more entries than a listing may (the file is then written in place,
// which keeps its names whatever they are). A failed connection is thrown.
bool other_names_listed(SftpClient& c, const std::string& folder, const std::string& name);

// Whether the entry `it` of a listing may be a folder of the other-names
// check that a cut left: a ".part" name of the program's, a folder (not a
// link), and no check of this process under way in it.
bool left_probe_folder(const DirItem& it);

// Removes a folder that a check of this process left (the extra name in
// it, then the folder); refusals are ignored, a failed connection is thrown.
void remove_probe_folder(SftpClient& c, const std::string& folder);

// Removes folders found by their names (left_probe_folder): the extra names
// first, all sent at once, then each folder whose extra name went (one
// without it is not the program's, and is left as it is). Refusals are
// ignored, a failed connection is thrown. Answers how many folders went.
std::size_t remove_probe_folders(SftpClient& c, const std::vector<std::string>& folders);

}  // namespace tarnel::sftp
