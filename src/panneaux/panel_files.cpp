#include "panneaux/panel_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel::panneaux {

namespace {

constexpr std::size_t kBlock = 65536;

// An open descriptor, closed on every path.
struct OpenFile {
  int fd;
  explicit OpenFile(int f) : fd(f) {}
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
};

// Reads from the current offset to the end. Answers the error number, 0 on
// success.
int read_to_end(int fd, std::string& out) {
  char buf[kBlock];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Reads `len` bytes at `offset`; false when the file gave fewer (it shrank).
bool read_at(int fd, std::uint64_t offset, std::size_t len, std::string& out, int& error) {
  out.resize(len);
  std::size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, out.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (n == 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether the last `n` lines of a file lie wholly inside `tail`, its final
// bytes: past the line feeds at the end, `n` more line feeds are in it.
bool tail_holds(std::string_view tail, std::uint64_t n) {
  std::size_t end = tail.find_last_not_of('\n');
  if (end == std::string_view::npos) return false;
  std::uint64_t seen = 0;
  for (std::size_t i = end + 1; i-- > 0;) {
    if (tail[i] == '\n' && ++seen == n) return true;
  }
  return false;
}

// The line that stands for the bytes of a file left out of an answer.
std::string left_out_line(std::uint64_t bytes) { return "… " + std::to_string(bytes) + " octets non affichés"; }

// The last `n` lines of a regular file of `size` bytes, read from its end:
// blocks twice as large each time until they hold the lines, so a long log
// costs about as much as its tail. Past kReadShown bytes the answer is the
// whole lines of the file's last kReadShown bytes, under a line that counts
// the bytes before them.
int read_last_lines(int fd, std::uint64_t size, std::uint64_t n, std::string& out) {
  if (n == 0) return 0;  // nothing to read: the file is known to be there
  for (int shrunk = 0;;) {
    for (std::uint64_t len = kBlock;; len = std::min(len * 2, kReadShown)) {
      std::uint64_t take = std::min(len, size);
      std::string tail;
      int error = 0;
      if (!read_at(fd, size - take, static_cast<std::size_t>(take), tail, error)) {
        if (error != 0) return error;
        break;  // the file shrank under us: once more from its new end
      }
      if (take == size || tail_holds(tail, n)) {
        out = last_lines(tail, n);
        return 0;
      }
      if (len < kReadShown) continue;
      // From the first line that begins in the bytes read, or the first
      // whole character when none does.
      std::string_view shown(tail);
      std::size_t lf = shown.substr(0, shown.find_last_not_of('\n') + 1).find('\n');
      if (lf != std::string_view::npos) {
        shown.remove_prefix(lf + 1);
      } else {
        shown.remove_prefix(unicode::split_start(shown));
      }
      out = left_out_line(size - shown.size()) + "\n" + last_lines(shown, n);
      return 0;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return errno;
    size = static_cast<std::uint64_t>(st.st_size);
    if (++shrunk == 3 || size == 0) return 0;
  }
}

// A document's first kReadShown bytes, cut after its last line feed when
// one is in their second half (else after their last whole character), and
// a line that counts the bytes left out; the whole file when it is no
// longer.
int read_first_bytes(int fd, std::uint64_t size, std::string& out) {
  std::string head;
  head.resize(kReadShown + 1);
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  if (got <= kReadShown) {
    out = unicode::lossy_utf8(head);
    return 0;
  }
  std::string_view shown(head.data(), kReadShown);
  std::size_t lf = shown.rfind('\n');
  shown = shown.substr(0, lf != std::string_view::npos && lf >= kReadShown / 2 ? lf + 1 : unicode::whole_end(shown));
  auto whole = std::max<std::uint64_t>(size, got);
  out = unicode::lossy_utf8(shown);
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += "\n" + left_out_line(whole - shown.size()) + "\n";
  return 0;
}

[[noreturn]] void fail_on(const std::string& path, int error) {
  throw CommandError(path + " : " + os_error_text(error));
}

bool is_letter_or_number(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
         (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0;
}

void append_utf8(std::string& out, char32_t c) {
  char buf[4];
  auto n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

std::string expand_tilde(const std::string& path) {
  if (path == "~") return folders::home_folder();
  if (path.rfind("~/", 0) == 0) {
    auto home = folders::home_folder();
    if (home.empty()) return path.substr(2);
    return (std::filesystem::path(home) / path.substr(2)).string();
  }
  return path;
}

std::string resoudre_chemin(const std::string& dossier, const std::string& fichier) {
  if (!fichier.empty() && (fichier[0] == '~' || fichier[0] == '/')) return expand_tilde(fichier);
  return (std::filesystem::path(expand_tilde(dossier)) / fichier).string();
}

std::filesystem::path dossier_panneaux() {
  auto dir = folders::data_dir() / "panneaux";
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) throw_os_error(errno);
  return dir;
}

Json to_json(const PanneauFichier& p) {
  Json j = Json::object();
  j["chemin"] = p.chemin;
  j["texte"] = p.texte;
  return j;
}

std::vector<PanneauFichier> panneaux_liste() {
  auto dir = dossier_panneaux();
  DIR* d = ::opendir(dir.c_str());
  if (!d) throw_os_error(errno);
  std::vector<PanneauFichier> list;
  while (dirent* e = ::readdir(d)) {
    std::filesystem::path name(e->d_name);
    if (name.extension() != ".json") continue;  // ".json" alone has no extension
    auto path = dir / name;
    // Non-blocking, so that a FIFO of that name cannot hold the listing.
    OpenFile f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string text;
    if (read_to_end(f.fd, text) != 0 || !unicode::valid_utf8(text)) continue;
    list.push_back({unicode::lossy_utf8(path.string()), std::move(text)});
  }
  ::closedir(d);
  std::stable_sort(list.begin(), list.end(),
                   [](const PanneauFichier& a, const PanneauFichier& b) { return a.chemin < b.chemin; });
  return list;
}

std::string last_lines(std::string_view bytes, std::uint64_t n) {
  std::size_t end = bytes.find_last_not_of('\n');
  if (n == 0 || end == std::string_view::npos) return "";
  std::string_view text = bytes.substr(0, end + 1);
  // Start of the n-th line from the end.
  std::size_t start = 0;
  std::uint64_t seen = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++seen == n) {
      start = i + 1;
      break;
    }
  }
  std::string out;
  out.reserve(text.size() - start);
  std::size_t pos = start;
  for (;;) {
    std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    std::size_t line_end = (lf > pos && text[lf - 1] == '\r') ? lf - 1 : lf;
    out.append(text.substr(pos, line_end - pos));
    out.push_back('\n');
    pos = lf + 1;
  }
  return unicode::lossy_utf8(out);
}

std::string panneau_lire(const std::string& dossier, const std::string& fichier,
                         std::optional<std::uint64_t> lignes) {
  auto path = resoudre_chemin(dossier, fichier);
  if (path.find('\0') != std::string::npos) fail_on(path, EINVAL);
  OpenFile f(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) {
    if (errno == ENOENT) return "";
    fail_on(path, errno);
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) fail_on(path, errno);
  if (S_ISDIR(st.st_mode)) fail_on(path, EISDIR);
  // A FIFO or a device would block the caller or never end.
  if (!S_ISREG(st.st_mode)) fail_on(path, EINVAL);
  std::string out;
  if (!lignes) {
    if (int e = read_first_bytes(f.fd, static_cast<std::uint64_t>(st.st_size), out)) fail_on(path, e);
    return out;
  }
  if (int e = read_last_lines(f.fd, static_cast<std::uint64_t>(st.st_size), *lignes, out)) fail_on(path, e);
  return out;
}

std::string panneau_slug(const std::string& nom) {
  std::string filtered;
  bool only_dashes = true;
  for (std::size_t i = 0; i < nom.size();) {
    char32_t c = unicode::next_code_point(nom, i);
    if (is_letter_or_number(c)) {
      append_utf8(filtered, c);
      only_dashes = false;
    } else {
      filtered.push_back('-');
    }
  }
  if (only_dashes) return "panneau";
  return unicode::lower(filtered);
}

std::string panneau_creer(const std::string& nom, const std::string& texte) {
  auto base = panneau_slug(nom);
  auto dir = dossier_panneaux();
  OpenFile folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.fd < 0) throw_os_error(errno);
  // The text fills a temporary file first (held while it fills; one that a
  // kill leaves is removed at the next start) and the panel gets its name
  // only once the text is whole and flushed: a panel is listed whole or not
  // at all.
  std::string temp;
  fs::UniqueFd file = fs::create_staged(folder.fd, 0666, temp);
  auto fail = [&](int error) {
    file.reset();
    ::unlinkat(folder.fd, temp.c_str(), 0);
    throw_os_error(error);
  };
  if (int e = write_all(file.get(), texte)) fail(e);
  if (::fsync(file.get()) != 0) fail(errno);
  // The first free name: nothing of that name is ever replaced (a link
  // included, so nothing outside the folder is ever written through one).
  std::string name = base + ".json";
  for (std::uint64_t n = 2;; ++n) {
    int e = rename_without_replacing(folder.fd, temp.c_str(), name.c_str());
    if (e == 0) break;
    if (e != EEXIST) fail(e);
    name = base + "-" + std::to_string(n) + ".json";
  }
  return unicode::lossy_utf8((dir / name).string());
}

}  // namespace tarnel::panneaux
