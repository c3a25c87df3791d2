#pragma once
// ZIP archives through minizip: the central directory in its order, each
// entry's raw fields, and the messages of the reader's error codes.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace tarnel::archive {

struct ZipEntry {
  std::string name;      // decoded: UTF-8 when flagged or valid, else code page 437
  std::string raw_name;  // the bytes as stored (may hold a NUL)
  std::uint64_t size = 0;
  std::uint64_t packed = 0;
  std::uint32_t dos_date = 0;  // date << 16 | time, as stored
  std::uint32_t made_by = 0;
  std::uint32_t external = 0;
  std::uint32_t flag = 0;
  std::uint32_t method = 0;
  std::uint32_t crc = 0;
  // The sizes or the offset came from the 64-bit extra field: the entry is
  // read with ZipFile::read_wide_entry.
  bool wide = false;
  std::uint64_t local_offset = 0;  // of its local header, for wide entries
};

// The message of a minizip error code.
std::string zip_error_text(int code);

// Throws CommandError "Archive illisible : {why}".
[[noreturn]] void unreadable(const std::string& why);

class ZipFile {
 public:
  // Opens the file (the system's text when it cannot be opened) and reads
  // the central directory ("Archive illisible : {}" when it cannot).
  explicit ZipFile(const std::string& path);
  ~ZipFile();
  ZipFile(const ZipFile&) = delete;
  ZipFile& operator=(const ZipFile&) = delete;

  // Steps through the central directory: the first call goes to the first
  // entry. False after the last one. Throws CommandError with the reader's
  // message when the directory cannot be read further.
  bool next(ZipEntry& entry);
  // Checks the current entry's local header without decoding anything;
  // throws CommandError with the reader's message.
  void check_local_header(const ZipEntry& e);
  // Decodes a wide entry (stored or deflated) from the archive file itself
  // and hands its bytes to `write` in pieces: the length and checksum are
  // checked against the central directory's. Throws CommandError: "Archive
  // illisible : {}" for damaged data, the system's text for a failed read.
  void read_wide_entry(const ZipEntry& e, const std::function<void(const char*, std::size_t)>& write);
  void* handle() { return uf_; }

 private:
  // Fills `e.size`, `e.packed` and `e.local_offset` from the 64-bit extra
  // field when the central record marks them so.
  void read_wide_fields(ZipEntry& e, const std::string& extra);
  void pread_full(void* buf, std::size_t n, std::uint64_t at);

  std::string path_;
  std::vector<char> name_buf_, extra_buf_;
  int fd_ = -1;
  void* uf_ = nullptr;
  bool started_ = false;
};

// "YYYY-MM-DD HH:MM" from the MS-DOS fields, or "" when they are not a date.
std::string dos_date_text(std::uint32_t dos_date);

}  // namespace tarnel::archive
