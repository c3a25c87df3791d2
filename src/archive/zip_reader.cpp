#include "archive/zip_reader.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <unzip.h>

#include <cerrno>
#include <cstdio>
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
  if ((flag & 0x800) || unicode::valid_utf8(raw)) return unicode::lossy_utf8(raw);
  std::string out;
  for (unsigned char b : raw) put_utf8(out, b < 0x80 ? b : kCp437High[b - 0x80]);
  return out;
}

}  // namespace

std::string zip_error_text(int code) {
  switch (code) {
    case UNZ_ERRNO: return os_error_text(errno ? errno : EIO);
    case UNZ_EOF: return "fin de l'archive inattendue";
    case UNZ_PARAMERROR: return "paramètre invalide";
    case UNZ_BADZIPFILE: return "archive ZIP invalide ou endommagée";
    case UNZ_INTERNALERROR: return "erreur interne du lecteur ZIP";
    case UNZ_CRCERROR: return "somme de contrôle CRC incorrecte";
    default: return "erreur du lecteur ZIP (" + std::to_string(code) + ")";
  }
}

ZipFile::ZipFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(errno);
  // The reader looks for the end record after the first byte only, so an
  // archive without entries, which is its end record alone, is known here.
  unsigned char head[22] = {};
  ssize_t got = ::read(fd, head, sizeof head);
  ::close(fd);
  uf_ = unzOpen64(path.c_str());
  if (uf_) return;
  bool empty_zip = got == static_cast<ssize_t>(sizeof head) && head[0] == 'P' && head[1] == 'K' && head[2] == 5 &&
                   head[3] == 6 && head[8] == 0 && head[9] == 0 && head[10] == 0 && head[11] == 0;
  if (!empty_zip) throw CommandError("Archive illisible : " + zip_error_text(UNZ_BADZIPFILE));
}

ZipFile::~ZipFile() {
  if (uf_) unzClose(uf_);
}

bool ZipFile::next(ZipEntry& e) {
  if (!uf_) return false;
  int rc = started_ ? unzGoToNextFile(uf_) : unzGoToFirstFile(uf_);
  started_ = true;
  if (rc == UNZ_END_OF_LIST_OF_FILE) return false;
  if (rc != UNZ_OK) throw CommandError(zip_error_text(rc));
  unz_file_info64 info{};
  std::vector<char> name(65536);
  rc = unzGetCurrentFileInfo64(uf_, &info, name.data(), name.size(), nullptr, 0, nullptr, 0);
  if (rc != UNZ_OK) throw CommandError(zip_error_text(rc));
  e.raw_name.assign(name.data(), std::min<std::size_t>(info.size_filename, name.size() - 1));
  e.flag = static_cast<std::uint32_t>(info.flag);
  e.name = decode_name(e.raw_name, e.flag);
  e.size = info.uncompressed_size;
  e.packed = info.compressed_size;
  e.dos_date = static_cast<std::uint32_t>(info.dosDate);
  e.made_by = static_cast<std::uint32_t>(info.version);
  e.external = static_cast<std::uint32_t>(info.external_fa);
  e.method = static_cast<std::uint32_t>(info.compression_method);
  return true;
}

void ZipFile::check_local_header() {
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
  unsigned year = (date >> 9) + 1980, month = (date >> 5) & 15, day = date & 31;
  unsigned hour = time >> 11, minute = (time >> 5) & 63, second2 = time & 31;
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second2 > 29) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u", year, month, day, hour, minute);
  return buf;
}

}  // namespace tarnel::archive
