#pragma once
// The program's data files ("clients.json", "cles.json", "agents.json", ...)
// in the data folder.
//
// A data file is always replaced whole and atomically (fs/data_files.hpp:
// a temporary file beside the file a link names, flushed and renamed over
// it), so a crash or a full disk leaves the old list or the new one, never a
// broken one. Every read-change-write of one file holds its DataFileLock
// from the read on, so neither another thread nor another running copy of
// the program loses a change to it; readers take no lock (a file is never
// seen half written).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tarnel {

// The path of a data file in the data folder, creating the folder (and its
// parents, each 0700) on the way. Throws CommandError with the system's
// text.
std::filesystem::path data_file_path(const std::string& name);

// Reads a whole file as bytes. Throws CommandError with the system's text.
std::string read_whole_file(const std::filesystem::path& path);

// The largest data file read: a larger one is refused as too large
// (EFBIG), never read into memory.
inline constexpr std::uint64_t kMaxDataFileBytes = 32ull << 20;

// Reads a whole data file. Answers nothing when the file does not exist.
// Throws CommandError with the system's text on any other failure (a folder
// that cannot be searched, a file that cannot be read, one larger than
// kMaxDataFileBytes), also when the content is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `path` atomically with `text` (temporary file beside it, fsync,
// rename, fsync of the folder). The temporary file is removed on failure; a
// link at `path` is replaced, not followed. Throws CommandError with the
// system's text.
void write_file_atomic(const std::filesystem::path& path, const std::string& text,
                       unsigned mode = 0600);

// The same in the open folder `dir`, for the file `name` there (one
// component): the folder is reached through its descriptor, and a link
// with that name is replaced, never followed.
void write_file_atomic_at(int dir, const std::string& name, const std::string& text, unsigned mode = 0600);

// Writes the whole of `text` to `fd` (again after an interrupting signal).
// Answers 0, or the error number of the failed write.
int write_all(int fd, const std::string& text);

// Gives the file `from` the name `to` in the folder `dir` only when nothing
// has that name (a link included): a rename that never replaces, or a hard
// link where the file system has no such rename. Answers 0, or the error
// number (EEXIST: the name is taken).
int rename_without_replacing(int dir, const char* from, const char* to);

// How long a writer waits for another running copy to let a data file go
// before it gives up (a copy stuck with the file held never freezes this
// one for longer).
inline constexpr std::chrono::seconds kDataFileLockWait{10};

// "« {name} » est resté occupé par une autre copie de Tarnel : rien n'a été
// enregistré." — a data file held by another copy for kDataFileLockWait.
std::string data_file_busy_text(const std::string& name);

// The lock of one data file, by file name: held by one thread of one
// running copy of the program at a time. It is a lock file in the data
// folder ("." + name + ".verrou", kept there) taken with flock, behind a
// mutex of this process. Throws CommandError: the system's text (the data
// folder refuses the lock file), data_file_busy_text.
class DataFileLock {
 public:
  explicit DataFileLock(const std::string& name);
  ~DataFileLock();
  DataFileLock(const DataFileLock&) = delete;
  DataFileLock& operator=(const DataFileLock&) = delete;

 private:
  std::unique_lock<std::mutex> thread_;
  int fd_ = -1;
};

// The name of a data file's lock file.
std::string data_file_lock_name(const std::string& name);

// The lock file that the one running copy of the window program holds on
// the data folder for its whole life.
inline constexpr const char* kProgramLockFile = ".tarnel.verrou";

// Takes the program's lock on the data folder without waiting: answers the
// descriptor that holds it (close-on-exec, so no program the copy starts
// keeps it after the copy ends), or -1 when another process holds it.
// Throws CommandError with the system's text when the data folder or the
// lock file cannot be made.
int take_program_lock();

}  // namespace tarnel
