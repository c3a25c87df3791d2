#include "archive/extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unzip.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <vector>

#include "archive/decompress.hpp"
#include "archive/kind.hpp"
#include "archive/zip_reader.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"

namespace tarnel::archive {

namespace {

namespace fs = std::filesystem;

bool exists_no_follow(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates `dir` and its missing parents; throws the system's text.
void make_dirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw CommandError(os_error_text(ec.value()));
}

// A ZIP entry's name made safe: nothing when it holds a NUL, begins with a
// root or a drive, or climbs above its top through "..". "/" and "\" both
// separate.
std::optional<std::string> enclosed_name(const std::string& raw) {
  if (raw.find('\0') != std::string::npos) return std::nullopt;
  if (raw.empty() || raw[0] == '/' || raw[0] == '\\' || starts_with_drive(raw)) return std::nullopt;
  std::vector<std::string> parts;
  std::string cur;
  bool first = true;
  auto flush = [&]() -> bool {
    if (cur == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!cur.empty() && cur != ".") {
      // A drive after leading "." parts is a root all the same.
      if (first && starts_with_drive(cur)) return false;
      first = false;
      parts.push_back(cur);
    }
    cur.clear();
    return true;
  };
  for (char c : raw) {
    if (c == '/' || c == '\\') {
      if (!flush()) return std::nullopt;
    } else {
      cur += c;
    }
  }
  if (!flush()) return std::nullopt;
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      throw CommandError(os_error_text(errno));
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
}

// A file created (or emptied) for writing, closed at the end of its scope;
// the system's text when it cannot be.
struct OutFile {
  int fd;
  explicit OutFile(const std::string& path)
      : fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666)) {
    if (fd < 0) throw CommandError(os_error_text(errno));
  }
  ~OutFile() { ::close(fd); }
  OutFile(const OutFile&) = delete;
  OutFile& operator=(const OutFile&) = delete;
};

// The output path of a ZIP entry, or nothing when it is skipped.
std::optional<std::string> zip_output(const ZipEntry& e, const std::string& tmp) {
  auto rel = enclosed_name(e.raw_name);
  if (!rel || rel->empty()) return std::nullopt;
  if (*rel == "__MACOSX" || rel->starts_with("__MACOSX/")) return std::nullopt;
  return tmp + "/" + *rel;
}

// An entry whose sizes or offset lie past 4 GiB, decoded by the archive's own
// reading of its 64-bit fields.
void unpack_wide_zip_entry(ZipFile& zip, const ZipEntry& e, const std::string& tmp) {
  auto out = zip_output(e, tmp);
  if (!out) return;
  char last = e.raw_name.back();
  if (last == '/' || last == '\\') {
    make_dirs(*out);
    return;
  }
  make_dirs(fs::path(*out).parent_path().string());
  unsigned mode = e.external >> 16;
  if ((e.made_by >> 8) == 3 && (mode & 0120000) == 0120000) return;  // a link: nothing is written
  OutFile file(*out);
  zip.read_wide_entry(e, [&](const char* p, std::size_t n) { write_all(file.fd, p, n); });
}

void unpack_zip(const std::string& archive, const std::string& tmp) {
  ZipFile zip(archive);
  unzFile uf = zip.handle();
  ZipEntry e;
  std::vector<char> buf(65536);
  while (zip.next(e)) {
    // Only stored and deflated data is decoded; the reader would hand other
    // methods over undecoded, so they are refused here.
    if (e.flag & 1) throw CommandError("entrée chiffrée : « " + e.name + " » (mot de passe non pris en charge)");
    if (e.method != 0 && e.method != Z_DEFLATED) {
      throw CommandError("méthode de compression non prise en charge (" + std::to_string(e.method) + ") : « " +
                         e.name + " »");
    }
    if (e.wide) {
      unpack_wide_zip_entry(zip, e, tmp);
      continue;
    }
    int rc = unzOpenCurrentFile(uf);
    if (rc != UNZ_OK) throw CommandError(zip_error_text(rc));
    struct Closer {
      unzFile uf;
      bool open = true;
      ~Closer() {
        if (open) unzCloseCurrentFile(uf);
      }
    } closer{uf};
    auto output = zip_output(e, tmp);
    if (!output) continue;
    const std::string& out = *output;
    char last = e.raw_name.back();
    if (last == '/' || last == '\\') {
      make_dirs(out);
      continue;
    }
    make_dirs(fs::path(out).parent_path().string());
    unsigned mode = e.external >> 16;
    if ((e.made_by >> 8) == 3 && (mode & 0120000) == 0120000) {
      // A link: its target is read, and nothing is written for it.
      std::string target;
      for (;;) {
        int k = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
        if (k < 0) unreadable(zip_error_text(k));
        if (k == 0) break;
        target.append(buf.data(), static_cast<std::size_t>(k));
      }
      if (!unicode::valid_utf8(target)) throw CommandError(os_error_text(EILSEQ));
      continue;
    }
    OutFile file(out);
    int fd = file.fd;
    for (;;) {
      int k = unzReadCurrentFile(uf, buf.data(), static_cast<unsigned>(buf.size()));
      if (k < 0) unreadable(zip_error_text(k));
      if (k == 0) break;
      write_all(fd, buf.data(), static_cast<std::size_t>(k));
    }
    closer.open = false;
    rc = unzCloseCurrentFile(uf);
    if (rc != UNZ_OK) unreadable(zip_error_text(rc));
  }
}

// libarchive reads the tar from our decoder through these callbacks; a
// decoder failure is kept to be reported as damaged data.
struct Feed {
  ByteReader* reader;
  std::vector<char> buf = std::vector<char>(65536);
  std::optional<std::string> failure;
};

la_ssize_t feed_read(struct archive* a, void* data, const void** out) {
  auto* f = static_cast<Feed*>(data);
  try {
    std::size_t k = f->reader->read(f->buf.data(), f->buf.size());
    *out = f->buf.data();
    return static_cast<la_ssize_t>(k);
  } catch (const StreamError& e) {
    f->failure = e.what();
    archive_set_error(a, EIO, "%s", e.what());
    return -1;
  }
}

// Whether `rel` (a path made by safe_member_path) names a regular file
// already unpacked under `base`, reached without passing through a link:
// the only target a hard link may take.
bool unpacked_regular_file(const std::string& base, const std::string& rel) {
  std::string at = base;
  std::size_t i = 0;
  for (;;) {
    std::size_t j = rel.find('/', i);
    bool last = j == std::string::npos;
    at += "/" + rel.substr(i, last ? std::string::npos : j - i);
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) return false;
    if (last) return S_ISREG(st.st_mode);
    if (!S_ISDIR(st.st_mode)) return false;
    i = j + 1;
  }
}

// A tar writer's message with the temporary folder taken out, so that it
// names the member's path inside the archive.
std::string without_folder(std::string text, const std::string& base) {
  std::string prefix = base + "/";
  for (auto at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) text.erase(at, prefix.size());
  for (auto at = text.find(base); at != std::string::npos; at = text.find(base, at)) text.replace(at, base.size(), ".");
  return text;
}

void unpack_tar(const std::string& archive, Compression compression, const std::string& tmp) {
  auto reader = open_decompressed(archive, compression);
  // Link checks walk every component of the output path: start from a path
  // without links of its own.
  char* real = ::realpath(tmp.c_str(), nullptr);
  if (!real) throw CommandError(os_error_text(errno));
  std::string base = real;
  std::free(real);

  Feed feed{reader.get()};
  struct archive* in = archive_read_new();
  struct archive* out = archive_write_disk_new();
  struct Guard {
    struct archive* in;
    struct archive* out;
    ~Guard() {
      archive_read_free(in);
      archive_write_free(out);
    }
  } guard{in, out};
  archive_read_support_format_tar(in);
  // Modes are applied from the headers (without the set-user-id, set-group-id
  // and sticky bits, taken off each entry below); owners never are.
  archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                          ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  auto read_failure = [&](struct archive* a) {
    if (feed.failure) unreadable(*feed.failure);
    const char* msg = archive_error_string(a);
    unreadable(msg ? without_folder(msg, base) : "en-tête tar invalide");
  };
  if (archive_read_open(in, &feed, nullptr, feed_read, nullptr) != ARCHIVE_OK) read_failure(in);
  std::string member;
  // A member that cannot be written ends the extraction with the member's
  // name and the reason: the system's text when there is one (a full disk,
  // a file too large), else the writer's message.
  auto write_failure = [&](struct archive* a) {
    if (feed.failure) unreadable(*feed.failure);
    int code = archive_errno(a);
    const char* msg = archive_error_string(a);
    std::string why = code > 0 ? os_error_text(code) : msg ? without_folder(msg, base) : "écriture impossible";
    throw CommandError("« " + member + " » : " + why);
  };
  for (;;) {
    struct archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) read_failure(in);
    const char* name = archive_entry_pathname(entry);
    member = unicode::lossy_utf8(name ? name : "");
    std::string rel = safe_member_path(name ? name : "");
    if (rel.empty()) continue;
    // Only folders, regular files and links are unpacked: device nodes,
    // pipes and sockets are left out.
    auto type = archive_entry_filetype(entry);
    const char* link = archive_entry_hardlink(entry);
    if (!link && type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK) continue;
    if (link) {
      // A hard link shares a regular file unpacked earlier; one whose target
      // lies elsewhere (outside, through a link, not unpacked) is left out.
      std::string target = safe_member_path(link);
      if (target.empty() || !unpacked_regular_file(base, target)) continue;
      archive_entry_copy_hardlink(entry, (base + "/" + target).c_str());
    }
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    archive_entry_copy_pathname(entry, (base + "/" + rel).c_str());
    rc = archive_write_header(out, entry);
    if (rc != ARCHIVE_OK) write_failure(out);
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        int r = archive_read_data_block(in, &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) read_failure(in);
        // A failed write is only a warning to the writer: any shortfall
        // fails the member, or the file would keep a hole where data was.
        if (archive_write_data_block(out, block, size, offset) != ARCHIVE_OK) write_failure(out);
      }
    }
    if (archive_write_finish_entry(out) != ARCHIVE_OK) write_failure(out);
  }
}

void unpack_single(const std::string& archive, Compression compression, const std::string& tmp,
                   const std::string& stem) {
  std::string out = tmp + "/" + stem;
  OutFile file(out);
  int fd = file.fd;
  auto reader = open_decompressed(archive, compression);
  std::vector<char> buf(65536);
  try {
    while (std::size_t k = reader->read(buf.data(), buf.size())) write_all(fd, buf.data(), k);
  } catch (const StreamError& e) {
    unreadable(e.what());
  }
}

// Names in the folder, hidden ones included.
std::vector<std::string> names_in(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw CommandError(os_error_text(errno));
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return names;
}

std::atomic<std::uint64_t> g_extractions{0};

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

bool starts_with_drive(std::string_view name) {
  return name.size() >= 2 && ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')) &&
         name[1] == ':';
}

std::string safe_member_path(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") return "";
    // A drive ("C:", "C:x") is a root of its own.
    if (out.empty() && starts_with_drive(part)) return "";
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    i = j + 1;
  }
  return out;
}

std::string free_name(const std::string& dir, const std::string& name) {
  if (!exists_no_follow(join(dir, name))) return name;
  auto dot = name.rfind('.');
  std::string base = name, ext;
  if (dot != std::string::npos && dot != 0) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (std::uint64_t n = 2;; ++n) {
    std::string candidate = base + " " + std::to_string(n) + ext;
    if (!exists_no_follow(join(dir, candidate))) return candidate;
  }
}

std::string archive_list_extract(const std::string& archive, const std::string& kind_path,
                                 const std::string& dest_dir) {
  auto kind = archive_kind(kind_path);
  if (!kind) throw CommandError("Format d'archive non pris en charge");
  // One folder per call, so that two extractions into one folder stay apart.
  std::string tmp = join(dest_dir, ".tarnel-decompression-") + std::to_string(::getpid()) + "-" +
                    std::to_string(g_extractions.fetch_add(1) + 1);
  std::error_code ec;
  fs::remove_all(tmp, ec);
  make_dirs(tmp);
  struct Cleanup {
    std::string tmp;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(tmp, ec);
    }
  } cleanup{tmp};

  switch (kind->kind) {
    case Kind::Zip: unpack_zip(archive, tmp); break;
    case Kind::Tar: unpack_tar(archive, kind->compression, tmp); break;
    case Kind::SingleFile: unpack_single(archive, kind->compression, tmp, kind->stem); break;
  }

  auto names = names_in(tmp);
  std::string source = tmp, name = kind->stem;
  if (names.size() == 1) {
    source = tmp + "/" + names[0];
    name = names[0];
  }
  // A name taken between the choice and the move is never replaced: the
  // next free one is chosen.
  for (;;) {
    std::string dest = join(dest_dir, free_name(dest_dir, name));
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) {
      return unicode::lossy_utf8(dest);
    }
    if (errno != EEXIST) throw CommandError(os_error_text(errno));
  }
}

}  // namespace tarnel::archive
