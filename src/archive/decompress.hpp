#pragma once
// Reading a file through its decompressor: every gzip member, every bzip2
// stream, every XZ stream of the file in turn, as one stream of bytes.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "archive/kind.hpp"

namespace tarnel::archive {

// A failure while reading: bad or truncated compressed data, or the system's
// error text. Callers wrap it in their own message.
struct StreamError : std::runtime_error {
  explicit StreamError(const std::string& text) : std::runtime_error(text) {}
};

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to `n` bytes into `buf`; 0 at the end. Throws StreamError.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
};

// Opens `path` for reading through the decoder of `compression` (None: the
// file itself). Throws CommandError with the system's text when the file
// cannot be opened.
std::unique_ptr<ByteReader> open_decompressed(const std::string& path, Compression compression);

}  // namespace tarnel::archive
