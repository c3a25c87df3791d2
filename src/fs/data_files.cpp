#include "fs/data_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "lib/data_file.hpp"
#include "lib/os_error.hpp"
#include "platform/folders.hpp"

namespace tarnel::fs {

namespace {

// The data files earlier versions wrote through temporary names of their
// own, and those the take-over copies.
constexpr const char* kWrittenFiles[] = {"clients.json", "cles.json", "agents.json", "langue",
                                         "ftp_certificats.json"};
constexpr const char* kTakenOverFiles[] = {"clients.json", "agents.json", "cles.json"};

// Entries read per folder at start-up, and temporary files looked at.
constexpr std::size_t kDataEntriesRead = 20000;
constexpr std::size_t kTempCandidatesKept = 256;
// Open descriptors of other processes looked at; past it, every candidate
// counts as held.
constexpr std::size_t kDescriptorsRead = 1000000;

bool all_chars(std::string_view s, bool (*ok)(char)) {
  for (char c : s) {
    if (!ok(c)) return false;
  }
  return true;
}

bool lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool letter_or_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "." + one of `files` + "." + a tail of `length` characters that `ok` takes,
// after `middle`.
template <std::size_t N>
bool named_after(std::string_view name, const char* const (&files)[N], std::string_view middle, std::size_t length,
                 bool (*ok)(char)) {
  for (const char* file : files) {
    const std::string head = std::string(".") + file + ".";
    if (name.size() != head.size() + middle.size() + length || name.substr(0, head.size()) != head) continue;
    const auto rest = name.substr(head.size());
    if (rest.substr(0, middle.size()) == middle && all_chars(rest.substr(middle.size()), ok)) return true;
  }
  return false;
}

struct TempCandidate {
  UniqueFd fd;  // locked
  std::string name;
  dev_t dev = 0;
  ino_t ino = 0;
};

// The temporary files of the open folder `dir` that this process could lock.
void gather_temp_files(int dir, std::vector<std::pair<int, TempCandidate>>& out, int folder_index) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  for (std::size_t read = 0; read < kDataEntriesRead && out.size() < kTempCandidatesKept; ++read) {
    const dirent* e = ::readdir(d);
    if (!e) break;
    if (!is_data_temp_name(e->d_name)) continue;
    struct stat st {};
    if (::fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    UniqueFd file(::openat(dir, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
      continue;
    }
    // A running copy fills it.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
    TempCandidate c;
    c.fd = std::move(file);
    c.name = e->d_name;
    c.dev = st.st_dev;
    c.ino = st.st_ino;
    out.emplace_back(folder_index, std::move(c));
  }
  ::closedir(d);
}

bool is_decimal(const char* s) { return *s && all_chars(s, [](char c) { return c >= '0' && c <= '9'; }); }

// The files (device, inode) that processes hold open, this one's candidate
// descriptors left out. False when there were more descriptors than are
// read: nothing can then be said not to be held.
bool files_held_open(const std::set<int>& own, std::set<std::pair<dev_t, ino_t>>& held) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  const std::string self = std::to_string(::getpid());
  std::size_t seen = 0;
  bool whole = true;
  while (const dirent* p = ::readdir(proc)) {
    if (!is_decimal(p->d_name)) continue;
    const bool is_self = self == p->d_name;
    int fds = ::open(("/proc/" + std::string(p->d_name) + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fds < 0) continue;  // gone, or another user's
    DIR* d = ::fdopendir(fds);
    if (!d) {
      ::close(fds);
      continue;
    }
    while (const dirent* e = ::readdir(d)) {
      if (!is_decimal(e->d_name)) continue;
      if (++seen > kDescriptorsRead) {
        whole = false;
        break;
      }
      if (is_self && own.count(std::atoi(e->d_name))) continue;
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) held.insert({st.st_dev, st.st_ino});
    }
    ::closedir(d);
    if (!whole) break;
  }
  ::closedir(proc);
  return whole;
}

}  // namespace

void replace_data_file(const std::string& name, const std::string& text, mode_t new_mode) {
  StagedOptions options;
  options.new_mode = new_mode;
  StagedFile staged(data_file_path(name), options);
  staged.write(text);
  staged.commit();
}

bool is_data_temp_name(std::string_view name) {
  return is_staged_name(name) || named_after(name, kWrittenFiles, "", 12, lower_hex) ||
         named_after(name, kTakenOverFiles, "reprise-", 6, letter_or_digit);
}

void clean_data_folder() {
  const auto data = folders::data_dir();
  UniqueFd top(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return;
  UniqueFd panels(::openat(top.get(), "panneaux", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const int folders[2] = {top.get(), panels.get()};
  std::vector<std::pair<int, TempCandidate>> found;
  for (int i = 0; i < 2; ++i) {
    if (folders[i] >= 0) gather_temp_files(folders[i], found, i);
  }
  if (found.empty()) return;
  std::set<int> own;
  for (const auto& [_, c] : found) own.insert(c.fd.get());
  std::set<std::pair<dev_t, ino_t>> held;
  if (!files_held_open(own, held)) return;
  for (const auto& [i, c] : found) {
    if (held.count({c.dev, c.ino})) continue;
    // Only while the name still names the file locked.
    struct stat now {};
    if (::fstatat(folders[i], c.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != c.dev ||
        now.st_ino != c.ino) {
      continue;
    }
    (void)::unlinkat(folders[i], c.name.c_str(), 0);
  }
}

}  // namespace tarnel::fs
