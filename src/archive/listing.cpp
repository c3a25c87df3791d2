/*
 * Builds a JSON listing of an archive's entries without unpacking anything. A ZIP is read entry by
 * entry through ZipFile, a tar by walking its 512-byte headers in the decompressed stream, and a
 * single compressed file by decoding it whole to count its bytes. Each of the three feeds a
 * Listing, which appends objects to one JSON array text. Decoder failures and truncation are
 * turned into unreadable errors, and archive_open picks the path from the kind.
 */
#include "archive/listing.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "archive/decompress.hpp"
#include "archive/zip_reader.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"

namespace tarnel::archive {

namespace {

// The listing's JSON array, written entry by entry.
class Listing {
 public:
  // Every entry after the first is preceded by a comma. `packed` is written as null when unknown,
  // as for tar members, and an unknown time is an empty string.
  void add(const std::string& name, bool is_dir, std::uint64_t size, std::optional<std::uint64_t> packed,
           const std::string& modified) {
    text_ += first_ ? "{\"name\":" : ",{\"name\":";
    first_ = false;
    append_json_string(text_, name);
    text_ += is_dir ? ",\"is_dir\":true,\"size\":" : ",\"is_dir\":false,\"size\":";
    text_ += std::to_string(size);
    text_ += ",\"packed\":";
    text_ += packed ? std::to_string(*packed) : "null";
    text_ += ",\"modified\":";
    append_json_string(text_, modified);
    text_ += '}';
  }
  // Closes the array and moves the text out, so it is called once, after the last add.
  JsonText done() {
    text_ += ']';
    return JsonText{std::move(text_)};
  }

 private:
  std::string text_ = "[";
  bool first_ = true;
};

JsonText list_zip(const std::string& path) {
  ZipFile zip(path);
  Listing out;
  ZipEntry e;
  while (zip.next(e)) {
    zip.check_local_header(e);
    // A name ending in "/" or "\" is listed as a folder.
    bool dir = !e.name.empty() && (e.name.back() == '/' || e.name.back() == '\\');
    out.add(e.name, dir, e.size, e.packed, dos_date_text(e.dos_date));
  }
  return out.done();
}

// --- tar headers, read block by block so that every header is seen.

constexpr std::size_t kBlock = 512;

// Fills `buf` completely; false at a clean end before the first byte.
bool read_full(ByteReader& r, char* buf, std::size_t n) {
  // A clean end is accepted only at a block boundary; an end after some bytes of the block means
  // truncated data.
  std::size_t got = 0;
  while (got < n) {
    std::size_t k = r.read(buf + got, n - got);
    if (k == 0) {
      if (got == 0) return false;
      throw StreamError("fin de l'archive inattendue");
    }
    got += k;
  }
  return true;
}

void skip(ByteReader& r, std::uint64_t n) {
  char buf[8192];
  while (n > 0) {
    // Data is skipped in chunks of at most 8192 bytes: 1300 bytes take 1300 in one read, 20000
    // take 8192, 8192, then 3616.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf));
    if (!read_full(r, buf, want)) throw StreamError("fin de l'archive inattendue");
    n -= want;
  }
}

// Rounds up to whole blocks: 0 stays 0, 1 gives 512, 513 gives 1024.
std::uint64_t padded(std::uint64_t n) { return (n + kBlock - 1) / kBlock * kBlock; }

// A numeric field: octal digits (spaces and NULs around them), or the
// base-256 form marked by the high bit of the first byte.
std::optional<std::int64_t> number(const char* f, std::size_t len) {
  // In the base-256 form, bit 0x40 of the first byte is the sign, and v starts at -1 so a negative
  // value is sign-extended. For example, 0x80 followed by zero bytes and then 0x01 0x00 gives 256.
  auto b0 = static_cast<unsigned char>(f[0]);
  if (b0 & 0x80) {
    bool negative = b0 & 0x40;
    std::int64_t v = negative ? -1 : 0;
    for (std::size_t i = 0; i < len; ++i) {
      unsigned char b = static_cast<unsigned char>(f[i]);
      if (i == 0) b &= 0x7F;
      if (i == 0 && negative) b |= 0x80;
      v = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) << 8) | b;
    }
    return v;
  }
  std::size_t i = 0;
  while (i < len && (f[i] == ' ' || f[i] == '\0')) ++i;
  // A field made only of blanks and NULs has no value. Octal "0000644" followed by NUL gives 420,
  // and any other character after the digits rejects the field.
  if (i == len) return std::nullopt;
  std::int64_t v = 0;
  bool any = false;
  for (; i < len && f[i] >= '0' && f[i] <= '7'; ++i) {
    v = v * 8 + (f[i] - '0');
    any = true;
  }
  for (; i < len; ++i) {
    if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
  }
  if (!any) return std::nullopt;
  return v;
}

// The text runs to the first NUL or the full width, since a name filling all 100 bytes has no
// terminator.
std::string field(const char* f, std::size_t len) { return std::string(f, strnlen(f, len)); }

// The first all-zero block ends the listing.
bool zero_block(const char* b) {
  for (std::size_t i = 0; i < kBlock; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The checksum is the byte sum of the header with its own eight-byte field counted as spaces. Both
// the unsigned and the signed sum are accepted.
bool checksum_ok(const char* b) {
  auto stored = number(b + 148, 8);
  if (!stored) return false;
  std::int64_t u = 0, s = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : b[i];
    u += static_cast<unsigned char>(c);
    s += static_cast<signed char>(c);
  }
  return *stored == u || *stored == s;
}

std::string read_data(ByteReader& r, std::uint64_t size) {
  // Long names and extended headers are small; a huge one is damage.
  if (size > (64u << 20)) throw StreamError("en-tête étendu trop grand");
  // The padded length is read so that the stream stays on a block boundary, and the padding is
  // then dropped.
  std::string data(static_cast<std::size_t>(padded(size)), '\0');
  if (!data.empty() && !read_full(r, data.data(), data.size())) throw StreamError("fin de l'archive inattendue");
  data.resize(static_cast<std::size_t>(size));
  return data;
}

// Records "LEN key=value\n" of an extended header.
struct Pax {
  // These values are gathered from extended headers and apply to the next real entry; they are
  // cleared after it.
  std::optional<std::string> path, size, mtime, sparse_name, sparse_size;
};

// LEN counts the whole record, its digits, space and newline included: "13 path=a/bc\n" is 13
// bytes. A malformed length stops parsing but keeps the records already read, and a later key
// overrides an earlier one.
void read_pax(const std::string& data, Pax& pax) {
  std::size_t i = 0;
  while (i < data.size()) {
    std::size_t sp = data.find(' ', i);
    if (sp == std::string::npos) break;
    std::size_t len = 0;
    for (std::size_t k = i; k < sp; ++k) {
      if (data[k] < '0' || data[k] > '9') return;
      len = len * 10 + static_cast<std::size_t>(data[k] - '0');
    }
    // A zero length would never advance, and a length past the end cannot be read.
    if (len == 0 || i + len > data.size()) return;
    std::string rec = data.substr(sp + 1, i + len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.pop_back();
    auto eq = rec.find('=');
    if (eq != std::string::npos) {
      std::string key = rec.substr(0, eq), value = rec.substr(eq + 1);
      if (key == "path") pax.path = value;
      else if (key == "size") pax.size = value;
      else if (key == "mtime") pax.mtime = value;
      else if (key == "GNU.sparse.name") pax.sparse_name = value;
      else if (key == "GNU.sparse.realsize" || key == "GNU.sparse.size") pax.sparse_size = value;
    }
    i += len;
  }
}

// Reads an optional "-" and then digits. With `fraction_ok`, the value stops at a "." and its
// fraction is dropped, so "12.75" gives 12; any other trailing character gives nothing.
std::optional<std::int64_t> decimal(const std::string& s, bool fraction_ok) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && s[i] == '-') {
    neg = true;
    ++i;
  }
  std::int64_t v = 0;
  bool any = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    any = true;
  }
  if (!any) return std::nullopt;
  if (i < s.size() && !(fraction_ok && s[i] == '.')) return std::nullopt;
  return neg ? -v : v;
}

JsonText list_tar(const std::string& path, Compression compression) {
  auto reader = open_decompressed(path, compression);
  Listing out;
  std::optional<std::string> long_name;
  Pax pax;
  char b[kBlock];
  try {
    for (;;) {
      // Headers are read in order. "L"/"K" and "x"/"X" blocks only carry data for the entry that
      // follows them.
      if (!read_full(*reader, b, kBlock) || zero_block(b)) break;
      if (!checksum_ok(b)) throw StreamError("en-tête tar invalide");
      char type = b[156];
      auto size_field = number(b + 124, 12);
      // A negative or unreadable size counts as no data.
      std::uint64_t data_size = size_field && *size_field > 0 ? static_cast<std::uint64_t>(*size_field) : 0;
      if (type == 'L' || type == 'K') {
        std::string data = read_data(*reader, data_size);
        // The long link name ("K") is read only to keep the stream aligned.
        if (type == 'L') long_name = std::string(data.c_str());
        continue;
      }
      if (type == 'x' || type == 'X') {
        read_pax(read_data(*reader, data_size), pax);
        continue;
      }
      bool ustar = std::memcmp(b + 257, "ustar\0", 6) == 0;
      std::string name = field(b, 100);
      if (ustar) {
        std::string prefix = field(b + 345, 155);
        if (!prefix.empty()) name = prefix + "/" + name;
      }
      // The long name replaces the header's name, an extended "path" replaces both, and a sparse
      // name replaces all three. These overrides do not apply to "g" headers.
      if (type != 'g') {
        if (long_name) name = *long_name;
        if (pax.path) name = *pax.path;
        if (pax.sparse_name) name = *pax.sparse_name;
      }
      // The stored data's length: the header's, or the extended header's
      // when it gives one; a sparse file's real size may differ from it.
      std::uint64_t stored = data_size;
      // An extended size that is not a plain decimal counts as 0.
      if (type != 'g' && pax.size) stored = static_cast<std::uint64_t>(decimal(*pax.size, false).value_or(0));
      std::uint64_t size = stored;
      // An old-style sparse member keeps its real size at offset 483, while `stored` still counts
      // only the data present.
      if (type == 'S') {
        auto real = number(b + 483, 12);
        size = real && *real > 0 ? static_cast<std::uint64_t>(*real) : 0;
      }
      if (type != 'g' && pax.sparse_size) size = static_cast<std::uint64_t>(decimal(*pax.sparse_size, false).value_or(0));
      std::optional<std::int64_t> mtime = number(b + 136, 12);
      if (type != 'g' && pax.mtime) mtime = decimal(*pax.mtime, true);
      // A folder has type "5" or "D", or is a regular type whose name ends in "/".
      bool dir = type == '5' || type == 'D' || ((type == '0' || type == '\0') && !name.empty() && name.back() == '/');
      out.add(unicode::lossy_utf8(name), dir, size, std::nullopt, mtime ? utc_minutes_text(*mtime) : "");
      // Links, devices, pipes and folders carry no data.
      bool no_data = type == '1' || type == '2' || type == '3' || type == '4' || type == '5' || type == '6';
      // The skipped length is the stored size rounded up to whole blocks, never the sparse real
      // size.
      std::uint64_t follows = no_data ? 0 : stored;
      skip(*reader, padded(follows));
      long_name.reset();
      pax = Pax{};
    }
  } catch (const StreamError& e) {
    // Decoder errors and truncation are reported as unreadable archives.
    unreadable(e.what());
  }
  return out.done();
}

// The size is the decoded byte count, the packed size is the file's size on disk, and no time is
// known.
JsonText list_single(const std::string& path, Compression compression, const std::string& stem) {
  auto reader = open_decompressed(path, compression);
  std::uint64_t total = 0;
  std::vector<char> buf(65536);
  try {
    while (std::size_t k = reader->read(buf.data(), buf.size())) total += k;
  } catch (const StreamError& e) {
    unreadable(e.what());
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_os_error(errno);
  Listing out;
  out.add(stem, false, total, static_cast<std::uint64_t>(st.st_size), "");
  return out.done();
}

}  // namespace

// Floor division keeps negative times correct: t = -1 gives days = -1 and secs = 86399, so
// "1969-12-31 23:59"; t = 0 gives "1970-01-01 00:00".
std::string utc_minutes_text(std::int64_t t) {
  std::int64_t days = t >= 0 ? t / 86400 : -((-t + 86399) / 86400);
  std::int64_t secs = t - days * 86400;
  // Days since 1970-01-01 to a civil date (proleptic Gregorian).
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  // Years are counted from March, so the leap day falls at the end of the year; January and
  // February (m <= 2) then belong to the next civil year.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  // The buffer holds any 64-bit year.
  char buf[160];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d), static_cast<long long>(secs / 3600),
                static_cast<long long>(secs % 3600 / 60));
  return buf;
}

JsonText archive_open(const std::string& path, Kind kind, Compression compression, const std::string& stem) {
  switch (kind) {
    case Kind::Zip: return list_zip(path);
    case Kind::Tar: return list_tar(path, compression);
    case Kind::SingleFile: return list_single(path, compression, stem);
  }
  // Reached only for a value outside the enum, since every named kind returns.
  throw CommandError("Format d'archive non pris en charge");
}

}  // namespace tarnel::archive
