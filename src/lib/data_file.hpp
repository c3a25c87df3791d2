#pragma once
// The program's data files ("clients.json", "cles.json", "agents.json") in
// the data folder.
//
// A data file is always replaced whole and atomically: the new text goes to a
// temporary file in the same folder, is flushed to disk and renamed over the
// file, so a crash or a full disk leaves the old list or the new one, never a
// broken one. Every load-change-write of one file runs under that file's
// process-wide lock (`DataFile::lock()`), so two writers never lose each
// other's change.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace tarnel {

// The path of a data file in the data folder, creating the folder (and its
// parents) on the way. Throws CommandError with the system's text.
std::filesystem::path data_file_path(const std::string& name);

// Reads a whole file as bytes. Throws CommandError with the system's text.
std::string read_whole_file(const std::filesystem::path& path);

// Reads a whole file. Answers nothing when the file's information cannot be
// read (above all: it does not exist). Throws CommandError with the system's
// text on a read failure, also when the content is not valid UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

// Replaces `path` atomically with `text` (temporary file beside it, fsync,
// rename, fsync of the folder). The temporary file is removed on failure.
// Throws CommandError with the system's text.
void write_file_atomic(const std::filesystem::path& path, const std::string& text,
                       unsigned mode = 0600);

// The same in the open folder `dir`, for the file `name` there (one
// component): the folder is reached through its descriptor, and a link
// with that name is replaced, never followed.
void write_file_atomic_at(int dir, const std::string& name, const std::string& text, unsigned mode = 0600);

// Writes the whole of `text` to `fd` (again after an interrupting signal).
// Answers 0, or the error number of the failed write.
int write_all(int fd, const std::string& text);

// The process-wide lock of one data file, by file name.
std::mutex& data_file_lock(const std::string& name);

}  // namespace tarnel
