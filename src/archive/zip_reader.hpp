#pragma once
// ZIP archives through minizip: the central directory in its order, each
// entry's raw fields, and the messages of the reader's error codes.
#include <cstdint>
#include <string>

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
};

// The message of a minizip error code.
std::string zip_error_text(int code);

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
  void check_local_header();
  void* handle() { return uf_; }

 private:
  void* uf_ = nullptr;
  bool started_ = false;
};

// "YYYY-MM-DD HH:MM" from the MS-DOS fields, or "" when they are not a date.
std::string dos_date_text(std::uint32_t dos_date);

}  // namespace tarnel::archive
