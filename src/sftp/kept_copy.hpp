#pragma once
// The old bytes of a file on a server that is written in place (its other
// names, its owner or its bits leave no other way to replace it): copied
// aside before the file is emptied, put back after a failure or a cancel,
// dropped once the new bytes are whole.
//
// Where the server offers "copy-data", the copy is a new file of the
// program's own beside the file (".tarnel-<random>.old", made 0600 by its
// OPEN), filled on the server without a byte crossing the link; where it does
// not, or the folder takes no new file, the bytes are read into a kept copy
// in the data folder (fs::KeptCopy). When no copy can be made, nothing is
// written in place.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/kept_copy.hpp"
#include "sftp/sftp_client.hpp"

namespace tarnel::sftp {

class KeptCopy {
 public:
  // Copies the bytes of the regular file `path`. Throws SftpError with a
  // negative status when the connection fails, CommandError when no copy can
  // be made (the file cannot be read, the store refuses).
  static std::shared_ptr<KeptCopy> take(SftpClient& c, const std::string& path);

  // Puts the old bytes back into `path` (emptied first) and gives it back
  // the modification time `mtime` when known; the copy then goes. Throws
  // when it cannot (the copy stays).
  void put_back(SftpClient& c, const std::string& path, std::optional<std::uint32_t> atime,
                std::optional<std::uint32_t> mtime);
  // The new bytes are whole: the copy goes. A refusal to remove it on the
  // server is ignored (the name is one the program never hides); a failed
  // connection is thrown.
  void drop(SftpClient& c);
  // The copy stays where it is (a path on the server, or a local one), for
  // the error that says so; a later put_back or drop may still use it.
  std::string keep();

 private:
  std::string remote_;                     // the copy on the server
  std::unique_ptr<fs::KeptCopy> local_;    // the copy in the data folder, held
  std::string kept_local_;                 // ... once kept (no longer held)
};

// What a file written anew keeps of the one it stands for (each when known).
struct FileLook {
  std::optional<std::uint32_t> bits, uid, gid, atime, mtime;
};

// Writes the new file `to` (made exclusively, 0600 until its bytes are in)
// with the bytes of the file `from`, both on the server: with "copy-data"
// where offered, else read and written back; then gives it `look`'s bits,
// owner and times (a refused owner is let be). Throws the first failure.
void copy_into_new_file(SftpClient& c, const std::string& from, const std::string& to, const FileLook& look);

}  // namespace tarnel::sftp
