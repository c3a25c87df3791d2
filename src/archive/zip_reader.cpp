/*
 * Reads ZIP archives with minizip's unzip API, and reads the 64-bit ZIP fields itself through a
 * plain file descriptor. ZipFile holds both that descriptor and a minizip handle. next walks the
 * central directory and fills a ZipEntry, decoding its name as UTF-8 or code page 437. When the
 * central record marks sizes or the offset as 0xFFFFFFFF, read_wide_fields takes them from the
 * extra field and flags the entry wide; check_local_header and read_wide_entry then use the
 * descriptor for such entries instead of minizip. zip_error_text and dos_date_text turn minizip
 * codes and MS-DOS stamps into the texts shown.
 */
#include "archive/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"

namespace tarnel::archive {

namespace {

// The characters of bytes 0x80 to 0xFF in code page 437, the code page of
// names not flagged as UTF-8.
constexpr char16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,};

// Writes at most three bytes, so only code points below U+10000, which covers every value in the
// table; for example, 0xE9 becomes C3 A9.
void put_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string decode_name(const std::string& raw, std::uint32_t flag) {
  // Bit 0x800 is the UTF-8 flag; an unflagged name that is valid UTF-8, pure ASCII included, is
  // also read as UTF-8.
  if ((flag & 0x800) || unicode::valid_utf8(raw)) return unicode::lossy_utf8(raw);
  std::string out;
  // Byte 0x82 maps to kCp437High[2], U+00E9, which is written as C3 A9.
  for (unsigned char b : raw) put_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
  return out;
}

}  // namespace

std::string zip_error_text(int code) {
  switch (code) {
    // UNZ_ERRNO leaves the cause in errno; EIO stands in when errno is 0.
    case UNZ_ERRNO: return os_error_text(errno ? errno : EIO);
    case UNZ_EOF: return "fin de l'archive inattendue";
    case UNZ_PARAMERROR: return "paramètre invalide";
    case UNZ_BADZIPFILE: return "archive ZIP invalide ou endommagée";
    case UNZ_INTERNALERROR: return "erreur interne du lecteur ZIP";
    case UNZ_CRCERROR: return "somme de contrôle CRC incorrecte";
    default: return "erreur du lecteur ZIP (" + std::to_string(code) + ")";
  }
}

ZipFile::ZipFile(const std::string& path) : path_(path) {
  // This descriptor serves the direct reads of 64-bit entries and of their local headers.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) throw_os_error(errno);
  // The reader looks for the end record after the first byte only, so an
  // archive without entries, which is its end record alone, is known here.
  unsigned char head[22] = {};
  // 22 bytes is the end-of-central-directory record without a comment.
  ssize_t got = ::pread(fd_, head, sizeof head, 0);
  uf_ = unzOpen64(path.c_str());
  if (uf_) return;
  // Signature "PK\5\6" and zero entry counts at bytes 8 to 11: uf_ stays null, so next returns
  // false at once.
  bool empty_zip = got == static_cast<ssize_t>(sizeof head) && head[0] == 'P' && head[1] == 'K' && head[2] == 5 &&
                   head[3] == 6 && head[8] == 0 && head[9] == 0 && head[10] == 0 && head[11] == 0;
  if (!empty_zip) {
    ::close(fd_);
    throw CommandError("Archive illisible : " + zip_error_text(UNZ_BADZIPFILE));
  }
}

ZipFile::~ZipFile() {
  if (uf_) unzClose(uf_);
  ::close(fd_);
}

bool ZipFile::next(ZipEntry& e) {
  // An empty archive opened without a minizip handle has no entries.
  if (!uf_) return false;
  int rc = started_ ? unzGoToNextFile(uf_) : unzGoToFirstFile(uf_);
  started_ = true;
  if (rc == UNZ_END_OF_LIST_OF_FILE) return false;
  if (rc != UNZ_OK) throw CommandError(zip_error_text(rc));
  unz_file_info64 info{};
  // Buffers kept from one entry to the next: an archive may hold millions.
  std::vector<char>& name = name_buf_;
  std::vector<char>& extra = extra_buf_;
  // 65536 exceeds the 16-bit maximum length of a name or extra field, so any stored one fits.
  name.resize(65536);
  extra.resize(65536);
  rc = unzGetCurrentFileInfo64(uf_, &info, name.data(), name.size(), extra.data(), extra.size(), nullptr, 0);
  if (rc != UNZ_OK) throw CommandError(zip_error_text(rc));
  // The clamp keeps the copy inside the buffer even if the reported length is larger.
  e.raw_name.assign(name.data(), std::min<std::size_t>(info.size_filename, name.size() - 1));
  e.flag = static_cast<std::uint32_t>(info.flag);
  e.name = decode_name(e.raw_name, e.flag);
  e.size = info.uncompressed_size;
  e.packed = info.compressed_size;
  e.dos_date = static_cast<std::uint32_t>(info.dosDate);
  e.made_by = static_cast<std::uint32_t>(info.version);
  e.external = static_cast<std::uint32_t>(info.external_fa);
  e.method = static_cast<std::uint32_t>(info.compression_method);
  e.crc = static_cast<std::uint32_t>(info.crc);
  // The caller may pass the same entry again, so the wide fields are reset before read_wide_fields
  // may set them.
  e.wide = false;
  e.local_offset = 0;
  read_wide_fields(e, std::string(extra.data(), std::min<std::size_t>(info.size_file_extra, extra.size())));
  return true;
}

namespace {

// Little-endian value of n bytes: 50 4B 01 02 gives 0x02014b50.
std::uint64_t le(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

}  // namespace

void unreadable(const std::string& why) { throw CommandError("Archive illisible : " + why); }

// Loops over short reads and retries on EINTR; end of file before n bytes counts as a damaged
// archive.
void ZipFile::pread_full(void* buf, std::size_t n, std::uint64_t at) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t k = ::pread(fd_, p, n, static_cast<off_t>(at));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw_os_error(errno);
    if (k == 0) unreadable(zip_error_text(UNZ_EOF));
    p += k;
    at += static_cast<std::uint64_t>(k);
    n -= static_cast<std::size_t>(k);
  }
}

// The reader takes the sizes and offset of the 64-bit extra field only when
// the 32-bit field reads as an unsigned long of all ones, which it never does
// where a long has 64 bits: the fields marked 0xFFFFFFFF in the central
// record are read here from the extra field (id 1), in its order.
void ZipFile::read_wide_fields(ZipEntry& e, const std::string& extra) {
  const auto* x = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t at = 0;
  const unsigned char* field = nullptr;
  std::size_t field_size = 0;
  // Walks the (id, size) headers of the extra field and stops at a block that runs past its end.
  while (at + 4 <= extra.size()) {
    auto id = le(x + at, 2);
    auto size = static_cast<std::size_t>(le(x + at + 2, 2));
    if (at + 4 + size > extra.size()) break;
    // Id 1 is the ZIP64 extended information field.
    if (id == 1) {
      field = x + at + 4;
      field_size = size;
      break;
    }
    at += 4 + size;
  }
  if (!field) return;
  // The central record as stored, to know which fields the extra one holds.
  unsigned char central[46];
  // unzGetOffset64 gives the position of the current central record; its fixed part is 46 bytes.
  pread_full(central, sizeof central, unzGetOffset64(uf_));
  if (le(central, 4) != 0x02014b50) unreadable(zip_error_text(UNZ_BADZIPFILE));
  // The uncompressed size is at byte 24, the compressed size at byte 20 and the local header
  // offset at byte 42.
  std::uint64_t usize = le(central + 24, 4), csize = le(central + 20, 4), offset = le(central + 42, 4);
  std::size_t used = 0;
  // Only the fields stored as all ones are in the extra field, 8 bytes each; if only the
  // compressed size is marked, it is the field's first 8 bytes.
  auto take = [&](std::uint64_t& value) {
    if (value != 0xFFFFFFFFu) return;
    if (used + 8 > field_size) unreadable(zip_error_text(UNZ_BADZIPFILE));
    value = le(field + used, 8);
    used += 8;
    e.wide = true;
  };
  // The order (uncompressed size, compressed size, offset) is the order of the extra field, so
  // these calls cannot be reordered.
  take(usize);
  take(csize);
  take(offset);
  e.size = usize;
  e.packed = csize;
  e.local_offset = offset;
}

void ZipFile::read_wide_entry(const ZipEntry& e, const std::function<void(const char*, std::size_t)>& write) {
  unsigned char local[30];
  pread_full(local, sizeof local, e.local_offset);
  if (le(local, 4) != 0x04034b50) throw CommandError(zip_error_text(UNZ_BADZIPFILE));
  // Data starts after the 30-byte header, its name (length at byte 26) and its extra field (length
  // at byte 28), which may differ from the central ones.
  std::uint64_t at = e.local_offset + 30 + le(local + 26, 2) + le(local + 28, 2);
  std::uint64_t left_in = e.packed;
  std::uint64_t out_total = 0;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> in(65536), out(65536);
  auto deliver = [&](const char* p, std::size_t n) {
    // More than the central directory announces is damage, not data.
    if (n > e.size - out_total) unreadable(zip_error_text(UNZ_BADZIPFILE));
    crc = crc32(crc, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n));
    out_total += n;
    write(p, n);
  };
  // Method 0 is stored data; any other method is decoded as raw deflate, and -MAX_WBITS means no
  // zlib header.
  if (e.method == 0) {
    if (e.packed != e.size) unreadable(zip_error_text(UNZ_BADZIPFILE));
    while (left_in > 0) {
      auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_in, in.size()));
      pread_full(in.data(), n, at);
      at += n;
      left_in -= n;
      deliver(in.data(), n);
    }
  } else {
    z_stream z{};
    if (inflateInit2(&z, -MAX_WBITS) != Z_OK) unreadable(zip_error_text(UNZ_INTERNALERROR));
    // Frees the inflate state on every exit, throws included.
    struct End {
      z_stream* z;
      ~End() { inflateEnd(z); }
    } end{&z};
    bool done = false;
    while (!done) {
      if (z.avail_in == 0) {
        // Input used up before the end of the stream means the data is cut short.
        if (left_in == 0) unreadable(zip_error_text(UNZ_EOF));
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left_in, in.size()));
        pread_full(in.data(), n, at);
        at += n;
        left_in -= n;
        z.next_in = reinterpret_cast<Bytef*>(in.data());
        z.avail_in = static_cast<uInt>(n);
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) done = true;
      else if (rc != Z_OK && rc != Z_BUF_ERROR) unreadable(std::string("données deflate invalides") + (z.msg ? std::string(" : ") + z.msg : ""));
      deliver(out.data(), out.size() - z.avail_out);
    }
  }
  // Both the total length and the CRC must match the central directory.
  if (out_total != e.size) unreadable(zip_error_text(UNZ_EOF));
  if (static_cast<std::uint32_t>(crc) != e.crc) unreadable(zip_error_text(UNZ_CRCERROR));
}

void ZipFile::check_local_header(const ZipEntry& e) {
  // A wide entry is only checked for its local signature, read at its own offset.
  if (e.wide) {
    // Its offset may be one the reader cannot see: the signature is read here.
    unsigned char sig[4];
    pread_full(sig, sizeof sig, e.local_offset);
    if (le(sig, 4) != 0x04034b50) throw CommandError(zip_error_text(UNZ_BADZIPFILE));
    return;
  }
  int method = 0;
  int level = 0;
  // Raw: the local header is read and checked, nothing is decoded.
  int rc = unzOpenCurrentFile2(uf_, &method, &level, 1);
  if (rc != UNZ_OK) throw CommandError(zip_error_text(rc));
  unzCloseCurrentFile(uf_);
}

std::string dos_date_text(std::uint32_t dos) {
  unsigned date = dos >> 16;
  unsigned time = dos & 0xFFFF;
  // The year is 1980 plus 7 bits, and seconds are stored in 2-second steps, so 29 is the highest
  // valid value.
  unsigned year = (date >> 9) + 1980, month = (date >> 5) & 15, day = date & 31;
  unsigned hour = time >> 11, minute = (time >> 5) & 63, second2 = time & 31;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second2 > 29) return "";
  char buf[32];
  // Seconds are left out; an out-of-range field gives "" instead.
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", year, month, day, hour, minute);
  return buf;
}

}  // namespace tarnel::archive
