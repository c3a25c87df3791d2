#pragma once
// The file operations on a server's SFTP session: listing, reading, file
// information, the guarded write, create, rename and delete. Each works on the
// session the runner hands it and keeps nothing; failures are thrown with the
// text for the user (SftpError or CommandError).
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "fs/records.hpp"
#include "lib/json.hpp"
#include "sftp/sftp_client.hpp"

namespace tarnel::sftp {

inline constexpr const char* kNameTaken = "Un élément porte déjà ce nom.";

// A folder path and an entry name: the name right after the folder when it
// ends with "/", else after a "/".
std::string remote_child(const std::string& dir, const std::string& name);

// Whether a name that a server sent may be joined to a path: not ".", "..",
// empty, and without "/" or NUL.
bool usable_name(const std::string& name);

// The answer of a walk (delete, transfer) that meets a folder deeper than
// `max_depth` levels below its root; it stops there.
std::string too_deep_text(std::size_t max_depth);

// What the server said of a file when this connection last read or wrote
// it: the modification time (whole seconds on the wire) and the size that
// went with it.
struct FileStamp {
  std::uint64_t mtime_ms = 0;
  std::optional<std::uint64_t> size;
};

// The stamps of one connection, by path. A save whose expected time matches
// the server's can still tell a change made in the same second when the size
// differs from the one that went with that time.
class StampBook {
 public:
  static constexpr std::size_t kMaxPaths = 65536;
  std::optional<FileStamp> get(const std::string& path) const;
  void put(const std::string& path, const FileStamp& stamp);

 private:
  mutable std::mutex m_;
  std::unordered_map<std::string, FileStamp> map_;
};

std::vector<fs::DirEntry> list_dir(SftpClient& c, const std::string& path);
// Records the file's stamp in `stamps` when given.
fs::FileContent read_text(SftpClient& c, const std::string& path, StampBook* stamps = nullptr);
fs::FilePart read_part(SftpClient& c, const std::string& path, bool fin);
// The size of STAT, 0 when the server sends none.
std::uint64_t stat_size(SftpClient& c, const std::string& path);
// The whole file, in memory; the preview's too-big text once more than
// `max` bytes arrive.
std::string read_all(SftpClient& c, const std::string& path, std::uint64_t max);
// The FileInfo record of a path.
Json file_info(SftpClient& c, const std::string& path);
// The modification time in milliseconds (0 when the server sends none).
std::uint64_t remote_mtime(SftpClient& c, const std::string& path);

struct StagedUploads;

// What the runs of one save share (the first run and the one after a
// reconnection).
struct SaveRun {
  explicit SaveRun(StagedUploads& c) : chain(c) {}
  // A run began to replace the file: a later run skips the guard (the time
  // it would see may be that of our own write).
  bool opened = false;
  // A run replaced the file: a later run only reads its time.
  bool written = false;
  // What a dropped run left on the server (replace_with_bytes).
  StagedUploads& chain;
};

// One run of the guarded write; returns the new modification time. With an
// expected time, "CONFLIT" when the server's time differs, or when it is the
// time of the stamp in `stamps` but the size is not. The file is replaced as
// an upload replaces one (replace_with_bytes): a failure leaves it as it
// was, or says that it holds part of the new content or where the old one
// went. The new stamp goes to `stamps`. A run after one that left the old
// and the new content both under other names fails with that text.
std::uint64_t write_file(SftpClient& c, const std::string& path, const std::string& bytes,
                         std::optional<std::uint64_t> expected, SaveRun& run, StampBook& stamps);

// Whether a path exists (STAT, or LSTAT when `follow` is false: a link is
// there whatever it names); absent only on "no such file".
bool exists(SftpClient& c, const std::string& path, bool follow = true);
void create_file(SftpClient& c, const std::string& path);
void create_dir(SftpClient& c, const std::string& path);
void rename_entry(SftpClient& c, const std::string& from, const std::string& to);
// Removes a file or link, or a folder with all it holds. `retry` tells a run
// after a reconnection, in which a path already gone counts as deleted.
void delete_path(SftpClient& c, const std::string& path, bool retry);

}  // namespace tarnel::sftp
