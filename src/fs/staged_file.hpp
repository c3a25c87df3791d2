#pragma once
// A local file replaced whole: its new content is written under a hidden
// temporary name of the program's own in the same folder, flushed to the
// device and renamed over the file only once it is complete. Until then the
// earlier file, when there is one, is untouched; a copy that fails or is
// cancelled removes its temporary file and nothing else.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "fs/posix.hpp"

namespace tarnel::fs {

// A new temporary file in `dir` named `prefix`, ten random letters and
// digits, then `suffix`; never follows a link. `mode` before the umask.
// Answers its descriptor and sets `temp` to its path. Throws CommandError
// with the system's text.
UniqueFd create_temp(const std::string& dir, mode_t mode, std::string& temp, const char* prefix = ".",
                     const char* suffix = ".tmp");

// A new hidden temporary name of the program's own (".tarnel-", ten random
// letters and digits, ".part"), for a copy filled before it is renamed over
// its destination, here or on a server.
std::string staged_name();

// Whether `name` (one path component) is a temporary name of the program's
// own as `staged_name` makes them: listings and searches leave such names
// out, and the copies into a folder clean up the ones left behind.
bool is_staged_name(std::string_view name);

// A new hidden name of the program's own (".tarnel-", ten random letters and
// digits, ".old") for a file moved aside while its replacement takes its
// name, on a server whose renames never replace a file. Such a file may hold
// the only copy of the old content: no clean-up removes it and listings show
// it; only the replacement that made it removes it.
std::string aside_name();
bool is_aside_name(std::string_view name);

class StagedFile {
 public:
  // Creates the temporary file beside `destination`. Throws CommandError
  // with the system's text (the folder is missing or refuses it).
  explicit StagedFile(std::filesystem::path destination);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& temp_path() const { return temp_; }
  const std::filesystem::path& destination() const { return destination_; }

  // Appends bytes at the end of what was written.
  void write(std::string_view bytes);
  // Empties the temporary file (a copy that starts over).
  void restart();
  // Flushes the file to the device (unless `flush` is false, for copies of
  // a cache), gives it the permission bits of the file it replaces (new
  // files keep the umask's), and renames it over the destination. Throws
  // CommandError with the system's text; the temporary file is then removed.
  void commit(bool flush = true);

 private:
  std::filesystem::path destination_;
  std::string temp_;
  UniqueFd fd_;
  bool replaces_ = false;
  mode_t old_mode_ = 0;
  bool done_ = false;
};

}  // namespace tarnel::fs
