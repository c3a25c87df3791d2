/*
 * Gives a byte stream over a file's decompressed content. open_decompressed picks a reader by
 * compression. Each decoder inherits from Decoder an input buffer that refill fills from a
 * FileReader, feeds that buffer to its library's stream state, and writes output straight into the
 * caller's buffer. For a request above zero bytes, a read returns at least one byte until the
 * content ends, then 0; damaged or cut data and read errors surface as StreamError. The gzip and
 * bzip2 readers restart their decoder for each concatenated member, while the xz reader lets
 * liblzma do so.
 */
#include "archive/decompress.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "lib/os_error.hpp"

namespace tarnel::archive {

namespace {

// The file read through a buffer of its own.
class FileReader : public ByteReader {
 public:
  explicit FileReader(const std::string& path) {
    // The file is opened read-only and close-on-exec; a failed open throws with the system error.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw_os_error(errno);
  }
  ~FileReader() override { ::close(fd_); }
  std::size_t read(char* buf, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      // 0 means end of file; a read interrupted by a signal is retried.
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR) throw StreamError(os_error_text(errno));
    }
  }

 private:
  int fd_ = -1;
};

// Base of the decoders: an input buffer refilled from the file.
class Decoder : public ByteReader {
 protected:
  Decoder(const std::string& path, std::size_t in_size) : file_(path), in_(in_size) {}
  // Refills the input when it is used up; false at the end of the file.
  bool refill() {
    // Unused input is kept: the file is read only once the buffer is drained.
    if (avail_ > 0) return true;
    if (eof_) return false;
    avail_ = file_.read(in_.data(), in_.size());
    next_ = in_.data();
    // The end of file is sticky, so later calls do not read the file again.
    if (avail_ == 0) eof_ = true;
    return avail_ > 0;
  }
  FileReader file_;
  std::vector<char> in_;
  char* next_ = nullptr;
  std::size_t avail_ = 0;
  bool eof_ = false;
};

class GzipReader : public Decoder {
 public:
  explicit GzipReader(const std::string& path) : Decoder(path, 32768) {
    // 16 + MAX_WBITS tells zlib to expect a gzip header and trailer.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) throw StreamError("décodeur gzip indisponible");
  }
  ~GzipReader() override { inflateEnd(&z_); }
  std::size_t read(char* buf, std::size_t n) override {
    if (n == 0 || done_) return 0;
    for (;;) {
      if (!refill()) {
        // The end of the file between two members ends the stream; inside
        // one, or before the first, the data is cut short.
        if (between_ && started_) {
          done_ = true;
          return 0;
        }
        throw StreamError("données gzip tronquées");
      }
      z_.next_in = reinterpret_cast<Bytef*>(next_);
      z_.avail_in = static_cast<uInt>(avail_);
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = static_cast<uInt>(n);
      int rc = inflate(&z_, Z_NO_FLUSH);
      // Both counts come from what inflate left: consumed input advances the shared buffer, and
      // produced output is returned.
      std::size_t used = avail_ - z_.avail_in;
      next_ += used;
      avail_ = z_.avail_in;
      std::size_t out = n - z_.avail_out;
      // Any progress means a member is under way, so an end of file from now on is a truncation
      // until the member ends.
      if (used > 0 || out > 0) between_ = false;
      started_ = true;
      if (rc == Z_STREAM_END) {
        // Another member may follow.
        inflateReset(&z_);
        between_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        throw StreamError(std::string("données gzip invalides : ") + (z_.msg ? z_.msg : zError(rc)));
      }
      // With no output yet, the loop continues and reads more input.
      if (out > 0) return out;
    }
  }

 private:
  z_stream z_{};
  bool between_ = true;  // no member begun yet, or the last one ended
  bool started_ = false;
  bool done_ = false;
};

const char* bz_text(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR: return "données bzip2 invalides";
    case BZ_DATA_ERROR_MAGIC: return "données bzip2 invalides : en-tête inconnu";
    case BZ_MEM_ERROR: return "mémoire insuffisante pour le décodeur bzip2";
    default: return "erreur du décodeur bzip2";
  }
}

class Bzip2Reader : public Decoder {
 public:
  // A bzip2 stream state is set up at once; start is called again for each further stream.
  explicit Bzip2Reader(const std::string& path) : Decoder(path, 8192) { start(); }
  ~Bzip2Reader() override { BZ2_bzDecompressEnd(&bz_); }
  std::size_t read(char* buf, std::size_t n) override {
    if (n == 0 || done_) return 0;
    for (;;) {
      if (!refill()) {
        // Ending at the file's end is clean only right after a stream end; an empty file, or one
        // cut inside a stream, is truncated.
        if (between_ && ended_) {
          done_ = true;
          return 0;
        }
        throw StreamError("données bzip2 tronquées");
      }
      // This is reached only when more input exists after a finished stream: the old state is
      // released and a fresh one begins on those bytes.
      if (between_ && ended_) {
        // A further stream follows the one that ended.
        BZ2_bzDecompressEnd(&bz_);
        start();
      }
      bz_.next_in = next_;
      bz_.avail_in = static_cast<unsigned>(avail_);
      bz_.next_out = buf;
      bz_.avail_out = static_cast<unsigned>(n);
      int rc = BZ2_bzDecompress(&bz_);
      std::size_t used = avail_ - bz_.avail_in;
      next_ += used;
      avail_ = bz_.avail_in;
      std::size_t out = n - bz_.avail_out;
      if (used > 0 || out > 0) between_ = false;
      if (rc == BZ_STREAM_END) {
        between_ = true;
        ended_ = true;
      } else if (rc != BZ_OK) {
        // Every other code ends the read with a fixed text from bz_text.
        throw StreamError(bz_text(rc));
      }
      if (out > 0) return out;
    }
  }

 private:
  void start() {
    bz_ = bz_stream{};
    // Zero verbosity, and small = 0, which selects the library's faster, larger-memory mode.
    int rc = BZ2_bzDecompressInit(&bz_, 0, 0);
    if (rc != BZ_OK) throw StreamError(bz_text(rc));
    ended_ = false;
  }
  bz_stream bz_{};
  bool between_ = true;
  bool ended_ = false;
  bool done_ = false;
};

const char* lzma_text(lzma_ret rc) {
  switch (rc) {
    case LZMA_FORMAT_ERROR: return "données xz invalides : format inconnu";
    case LZMA_OPTIONS_ERROR: return "données xz invalides : options non prises en charge";
    case LZMA_DATA_ERROR: return "données xz invalides";
    case LZMA_BUF_ERROR: return "données xz tronquées";
    case LZMA_MEM_ERROR: return "mémoire insuffisante pour le décodeur xz";
    default: return "erreur du décodeur xz";
  }
}

class XzReader : public Decoder {
 public:
  explicit XzReader(const std::string& path) : Decoder(path, 8192) {
    // The auto decoder accepts .xz and legacy .lzma data with no memory limit; LZMA_CONCATENATED
    // makes it read stream after stream until the input ends.
    lzma_ret rc = lzma_auto_decoder(&s_, UINT64_MAX, LZMA_CONCATENATED);
    if (rc != LZMA_OK) throw StreamError(lzma_text(rc));
  }
  ~XzReader() override { lzma_end(&s_); }
  std::size_t read(char* buf, std::size_t n) override {
    if (n == 0 || done_) return 0;
    for (;;) {
      bool more = refill();
      s_.next_in = reinterpret_cast<const std::uint8_t*>(next_);
      s_.avail_in = avail_;
      s_.next_out = reinterpret_cast<std::uint8_t*>(buf);
      s_.avail_out = n;
      // LZMA_FINISH is passed once the file is drained, telling the decoder no more input will
      // come; only then can it report the end.
      lzma_ret rc = lzma_code(&s_, more ? LZMA_RUN : LZMA_FINISH);
      std::size_t used = avail_ - s_.avail_in;
      next_ += used;
      avail_ = s_.avail_in;
      std::size_t out = n - s_.avail_out;
      if (rc == LZMA_STREAM_END) {
        // The last call may yield no bytes; done_ makes every later read return 0.
        done_ = true;
        return out;
      }
      // A stream cut short surfaces here as LZMA_BUF_ERROR, and so as the truncation text.
      if (rc != LZMA_OK) throw StreamError(lzma_text(rc));
      if (out > 0) return out;
    }
  }

 private:
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool done_ = false;
};

// The plain file, read through an 8 KiB buffer.
class BufferedFile : public Decoder {
 public:
  explicit BufferedFile(const std::string& path) : Decoder(path, 8192) {}
  std::size_t read(char* buf, std::size_t n) override {
    if (n == 0 || !refill()) return 0;
    // At most what is buffered is returned, so a read may give fewer bytes than asked for before
    // the end.
    std::size_t k = std::min(n, avail_);
    std::copy(next_, next_ + k, buf);
    next_ += k;
    avail_ -= k;
    return k;
  }
};

}  // namespace

std::unique_ptr<ByteReader> open_decompressed(const std::string& path, Compression compression) {
  switch (compression) {
    case Compression::Gzip: return std::make_unique<GzipReader>(path);
    case Compression::Bzip2: return std::make_unique<Bzip2Reader>(path);
    case Compression::Xz: return std::make_unique<XzReader>(path);
    // No compression, like any value not listed, falls through to the plain buffered file.
    case Compression::None: break;
  }
  return std::make_unique<BufferedFile>(path);
}

}  // namespace tarnel::archive
