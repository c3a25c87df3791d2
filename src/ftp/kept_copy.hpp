#pragma once
// The old bytes of a file on an FTP server that is written in place (where
// no new file can stand for it): they are copied into a kept copy
// (src/fs/kept_copy.hpp) before the first new byte goes, sent back over the
// file after a failure or a cancel, and dropped once the new content is
// whole or the old one back. When they cannot be sent back, the copy stays
// and the error names it.
//
// One object serves all the runs of one replacement: a run after a
// reconnection finds the copy taken and does not copy the file again (it
// may hold part of the new content by then).
#include <functional>
#include <memory>
#include <string>

#include "fs/kept_copy.hpp"
#include "ftp/ftp_client.hpp"

namespace tarnel::ftp {

class KeptCopy {
 public:
  // Copies the file at `remote` (RETR) into a kept copy, unless a run did
  // already. `exists` tells whether the file is known to be there: a
  // refusal then means no copy and throws CommandError ("L'ancien contenu
  // n'a pas pu être mis de côté…"); otherwise a refusal means there is no
  // old content to keep. `stopped` is asked between the pieces (the
  // transfer's cancel): it throws CommandError(`stop_text`). A failed
  // connection throws its ClientError.
  void take(Connection& c, const std::string& remote, bool exists, const std::function<bool()>& stopped,
            const std::string& stop_text);
  bool taken() const { return taken_; }
  // Whether there are old bytes to put back.
  bool has_copy() const { return copy_ != nullptr; }

  // The file was written in part: the old bytes must go back.
  void touch() { touched_ = true; }
  bool touched() const { return touched_; }

  // Sends the old bytes over `remote` (STOR); the copy is dropped once the
  // server took them all. Throws what failed.
  void put_back(Connection& c, const std::string& remote);
  // The new content is whole: the copy goes.
  void drop();
  // The put-back failed: the copy stays. Answers the text of the failure
  // (fs::old_content_kept_text of `cause`, `error` and the copy's path).
  std::string keep(const std::string& cause, const std::string& error);

 private:
  std::unique_ptr<fs::KeptCopy> copy_;
  bool taken_ = false;
  bool touched_ = false;
};

}  // namespace tarnel::ftp
