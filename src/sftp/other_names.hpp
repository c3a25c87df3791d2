#pragma once
// Whether a file on a server has other names (hard links), which a
// replacement through a new file would leave holding the old content.
//
// SFTP version 3 attributes carry no link count, and OpenSSH's server tells
// it only in the long names of a folder's listing. Listing the file's folder
// costs what the folder holds; instead, the file is given one more name for
// a moment, in a new empty folder of the program's own beside it (0700), and
// that folder's listing, of one entry, tells the count: a cost that does not
// grow with the folder, and no round trip of its own when its requests go
// out with the upload's first ones. The extra name and the folder go at once.
// Where the server cannot ("hardlink@openssh.com" missing or refused, no
// count in the long name), the file's folder is read until the file's entry.
#include <memory>
#include <optional>
#include <string>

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
  // folder. Never waits for more than those first answers.
  void list();
  // The answer: true when the file has other names; nothing when the probe
  // could not tell. The extra name and its folder are then removed (their
  // answers not waited for). A failed connection is thrown.
  std::optional<bool> answer();
  // Drops what is in flight (an upload that fails, or the destructor);
  // what was made is removed.
  void abandon();
  // The new folder when it may still be there (the connection failed before
  // its removal went out), for a clean-up on a live connection
  // (remove_probe_folder); else empty.
  const std::string& left() const { return left_; }
  OtherNames() = default;
  OtherNames(const OtherNames&) = delete;
  OtherNames& operator=(const OtherNames&) = delete;
  ~OtherNames() { abandon(); }

 private:
  // Takes the first answers; sends the listing when `listing`.
  void settle(bool listing);
  void clean();
  std::shared_ptr<SftpClient> client_;
  std::string path_, folder_;
  std::shared_ptr<SftpClient::Pending> made_, linked_, opened_, listed_;
  std::string handle_;
  bool settled_ = false, folder_made_ = false, link_made_ = false;
  std::optional<bool> answer_;
  std::string left_;
};

// Whether `name` in `folder` (with its final "/") has other names, as the
// long names of the folder's listing tell, read until its entry: false when
// the server tells no counts or the entry is not there; true when the folder
// holds more entries than a listing may (the file is then written in place,
// which keeps its names whatever they are). A failed connection is thrown.
bool other_names_listed(SftpClient& c, const std::string& folder, const std::string& name);

// Removes a folder that OtherNames left (the extra name in it, then the
// folder); refusals are ignored, a failed connection is thrown.
void remove_probe_folder(SftpClient& c, const std::string& folder);

}  // namespace tarnel::sftp
