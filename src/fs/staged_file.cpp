#include "fs/staged_file.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include "fs/paths.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "platform/folders.hpp"

namespace tarnel::fs {

namespace {

constexpr const char* kStagedPrefix = ".tarnel-";
constexpr const char* kStagedSuffix = ".part";
constexpr const char* kAsideSuffix = ".old";
constexpr std::size_t kRandomLetters = 10;

// The data folder's folder for the old bytes of files written in place
// whose own folder takes no new file.
constexpr const char* kOldCopiesFolder = "anciens-contenus";

constexpr const char* kKeptMiddle = " : l'ancien contenu n'a pas pu être remis en place (";
constexpr const char* kNoCopyText = "L'ancien contenu n'a pas pu être mis de côté avant d'écrire le fichier sur place : ";
constexpr const char* kCapability = "security.capability";

std::string random_name(const char* prefix, const char* suffix) {
  static const char* kLetters = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[kRandomLetters];
  if (::getentropy(raw, sizeof raw) != 0) throw_os_error(errno);
  std::string name = prefix;
  for (unsigned char c : raw) name += kLetters[c % 36];
  return name + suffix;
}

bool is_program_name(std::string_view name, std::string_view suffix) {
  const std::string_view prefix = kStagedPrefix;
  if (name.size() != prefix.size() + kRandomLetters + suffix.size()) return false;
  if (name.substr(0, prefix.size()) != prefix || name.substr(name.size() - suffix.size()) != suffix) return false;
  for (char c : name.substr(prefix.size(), kRandomLetters)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool is_refusal(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// A new temporary file held against the clean-ups of other processes. One
// of them may have taken it between its creation and the lock (it was then
// no one's yet): it has no name any more, and another is made. Answers an
// empty descriptor and sets `err` when the folder refuses it.
// `name` gets its name in the folder `dir`, `path` its path (`dir_path`
// and the name).
UniqueFd create_held(int dir, const std::string& dir_path, mode_t mode, int access, std::string& name,
                     std::string& path, const char* suffix, struct stat& st, int& err) {
  for (int attempt = 0;; ++attempt) {
    name = random_name(kStagedPrefix, suffix);
    path = join_path(dir_path, name);
    UniqueFd fd(::openat(dir, name.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      err = errno;
      if (err == EEXIST && attempt < 8) continue;
      return fd;
    }
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      err = errno;
      fd.reset();
      ::unlinkat(dir, name.c_str(), 0);
      return fd;
    }
    if (st.st_nlink > 0 || attempt >= 8) return fd;
  }
}

// A path that reaches the file a descriptor holds, an O_PATH one included
// (the extended attributes of such a file are read through it).
std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The names of the file's extended attributes that this process sees; none
// where the file system has none. `fd`: the file itself, else `path`
// (followed).
std::vector<std::string> attribute_names(const std::string& path, int fd) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = fd >= 0 ? ::flistxattr(fd, buf.data(), buf.size()) : ::listxattr(path.c_str(), buf.data(), buf.size());
    if (n >= 0) {
      std::vector<std::string> names;
      for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
        std::string name(buf.data() + at);
        at += name.size() + 1;
        if (!name.empty()) names.push_back(std::move(name));
      }
      return names;
    }
    if (errno == ERANGE) {
      ssize_t need = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::listxattr(path.c_str(), nullptr, 0);
      if (need < 0) throw_os_error(errno);
      buf.resize(static_cast<std::size_t>(need) + 256);
      continue;
    }
    if (errno == ENOTSUP) return {};
    throw_os_error(errno);
  }
}

// One attribute's value (of `path`, followed); none when it went meanwhile.
std::optional<std::string> attribute_value(const std::string& path, const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    ssize_t n = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno == ENODATA) return std::nullopt;
    if (errno != ERANGE) throw_os_error(errno);
    ssize_t need = ::getxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (need < 0) throw_os_error(errno);
    value.resize(static_cast<std::size_t>(need) + 64);
  }
}

// Gives the temporary file every attribute of the old file (`old_path`,
// followed) and none other (an access list inherited from the folder's
// default one, say). False when one may not be read or given: the file is
// then written in place.
bool carry_attributes(const std::string& old_path, int temp_fd, std::string& capability) {
  try {
    auto names = attribute_names(old_path, -1);
    for (const auto& name : names) {
      auto value = attribute_value(old_path, name);
      if (!value) continue;
      if (::fsetxattr(temp_fd, name.c_str(), value->data(), value->size(), 0) != 0) return false;
      // The system drops a file's capabilities when it is written: set again
      // once the bytes are in.
      if (name == kCapability) capability = *value;
    }
    for (const auto& name : attribute_names({}, temp_fd)) {
      if (std::find(names.begin(), names.end(), name) == names.end()) (void)::fremovexattr(temp_fd, name.c_str());
    }
    return true;
  } catch (const CommandError&) {
    return false;
  }
}

}  // namespace

void copy_file_bytes(int from, int to) {
  if (::ioctl(to, FICLONE, from) == 0) return;
  loff_t in = 0, out = 0;
  bool plain = false;
  for (;;) {
    if (!plain) {
      ssize_t n = ::copy_file_range(from, &in, to, &out, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != EBADF) {
        throw_os_error(errno);
      }
      plain = true;
    }
    std::vector<char> buf(256 * 1024);
    for (;;) {
      ssize_t n = ::pread(from, buf.data(), buf.size(), in);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw_os_error(errno);
      if (n == 0) return;
      for (ssize_t put = 0; put < n;) {
        ssize_t w = ::pwrite(to, buf.data() + put, static_cast<std::size_t>(n - put), out);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw_os_error(errno);
        put += w;
        out += w;
      }
      in += n;
    }
  }
}

namespace {

std::string current_error_text() {
  try {
    if (auto e = std::current_exception()) std::rethrow_exception(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "Erreur interne";
}

}  // namespace

namespace {

// Names held, with how many holders each has. Never destroyed: a worker
// still running at exit may give its name up after the statics are gone.
struct LiveNames {
  std::mutex m;
  std::map<std::string, int, std::less<>> held;
};
LiveNames& live_names() {
  static auto* names = new LiveNames;
  return *names;
}

}  // namespace

LiveName::LiveName(std::string name) : name_(std::move(name)) {
  if (name_.empty()) return;
  auto& live = live_names();
  std::lock_guard lock(live.m);
  ++live.held[name_];
}

LiveName& LiveName::operator=(LiveName&& o) noexcept {
  if (this != &o) {
    release();
    name_ = std::move(o.name_);
    o.name_.clear();
  }
  return *this;
}

void LiveName::release() {
  if (name_.empty()) return;
  auto& live = live_names();
  std::lock_guard lock(live.m);
  auto it = live.held.find(name_);
  if (it != live.held.end() && --it->second == 0) live.held.erase(it);
  name_.clear();
}

bool is_live_name(std::string_view name) {
  auto& live = live_names();
  std::lock_guard lock(live.m);
  return live.held.find(name) != live.held.end();
}

std::string staged_name() { return random_name(kStagedPrefix, kStagedSuffix); }

bool is_staged_name(std::string_view name) { return is_program_name(name, kStagedSuffix); }

UniqueFd create_staged(int dir, mode_t mode, std::string& name) {
  std::string path;
  struct stat st {};
  int err = 0;
  UniqueFd fd = create_held(dir, "", mode, O_WRONLY, name, path, kStagedSuffix, st, err);
  if (!fd) throw_os_error(err);
  return fd;
}

std::string aside_name() { return random_name(kStagedPrefix, kAsideSuffix); }

bool is_aside_name(std::string_view name) { return is_program_name(name, kAsideSuffix); }

std::string private_folder_name() { return random_name(kStagedPrefix, ".dir"); }

bool is_private_folder_name(std::string_view name) { return is_program_name(name, ".dir"); }

std::string partial_in_place_text(const std::string& cause, const std::string& remote) {
  return cause + " : « " + remote + " » sur le serveur ne contient plus qu'une partie du nouveau contenu.";
}

std::string old_file_kept_text(const std::string& error) {
  return "Remplacement impossible, l'ancien fichier est resté en place : " + error;
}

std::string both_set_aside_text(const std::string& aside, const std::string& temp, const std::string& error) {
  return "Remplacement impossible : l'ancien fichier est resté dans « " + aside + " » et le nouveau dans « " + temp +
         " » (" + error + ").";
}

std::string aside_left_text(const std::string& aside, const std::string& error) {
  return "L'ancien fichier mis de côté n'a pas pu être supprimé du serveur : il reste dans « " + aside + " » (" +
         error + ").";
}

std::string old_content_kept_text(const std::string& cause, const std::string& error, const std::string& copy) {
  return cause + kKeptMiddle + error + "), il est gardé dans « " + copy + " ».";
}

bool tells_old_content_kept(std::string_view text) { return text.find(kKeptMiddle) != std::string_view::npos; }

std::optional<std::string> replace_target(const std::string& path) {
  auto place = resolve_place(path, true);
  if (!place) return std::nullopt;
  return place->path();
}

namespace {

LocalPlace place_of(const std::filesystem::path& destination, bool follow_links) {
  auto place = resolve_place(destination.string(), follow_links);
  if (!place) throw CommandError("Chemin invalide");
  return std::move(*place);
}

}  // namespace

StagedFile::StagedFile(std::filesystem::path destination, StagedOptions options)
    : StagedFile(place_of(destination, options.follow_links), options) {}

StagedFile::StagedFile(LocalPlace place, StagedOptions options)
    : place_(std::move(place)),
      destination_(place_.path()),
      new_mode_(options.new_mode),
      create_mode_(options.new_mode ? std::nullopt : options.create_mode) {
  const int dir = place_.folder.get();
  clean_leftovers(dir, place_.folder_path);

  // A link (when not followed) or a folder at the destination is replaced by
  // the rename (or refuses it), never written through.
  replaces_ = ::fstatat(dir, place_.name.c_str(), &old_, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old_.st_mode);
  if (replaces_ && old_.st_nlink > 1) {
    // A new file would split the names: the others would keep the old bytes.
    open_in_place(old_, 0);
    return;
  }
  struct stat made {};
  int err = 0;
  // Private while it fills when it takes its bits at the end (those of the
  // file it replaces, or the ones asked for); a new file made with its
  // source's bits has them from the start.
  mode_t mode = 0666;
  if (replaces_ || new_mode_) {
    mode = 0600;
  } else if (create_mode_) {
    mode = *create_mode_ & 0777;
  }
  fd_ = create_held(dir, place_.folder_path, mode, O_WRONLY, temp_name_, temp_, kStagedSuffix, made, err);
  if (!fd_) {
    temp_.clear();
    temp_name_.clear();
    // A folder that takes no new file, while the file itself may be written.
    if (replaces_ && is_refusal(err)) {
      open_in_place(old_, err);
      return;
    }
    throw_os_error(err);
  }
  if (!replaces_) return;
  bool carried = true;
  if ((made.st_uid != old_.st_uid || made.st_gid != old_.st_gid) &&
      ::fchown(fd_.get(), old_.st_uid, old_.st_gid) != 0) {
    carried = false;
  }
  if (carried) {
    // The old file's attributes, read from the file found above.
    UniqueFd old_file(::openat(dir, place_.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    carried = old_file && ::fstat(old_file.get(), &st) == 0 && st.st_dev == old_.st_dev && st.st_ino == old_.st_ino &&
              carry_attributes(fd_path(old_file.get()), fd_.get(), capability_);
  }
  if (!carried) {
    // The new file could not be what the old one was: the old one is kept
    // and written in place.
    fd_.reset();
    ::unlinkat(dir, temp_name_.c_str(), 0);
    temp_.clear();
    temp_name_.clear();
    capability_.clear();
    open_in_place(old_, 0);
  }
}

void StagedFile::open_in_place(const struct stat& old, int first_error) {
  UniqueFd fd(
      ::openat(place_.folder.get(), place_.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) throw_os_error(first_error ? first_error : errno);
  if (!S_ISREG(st.st_mode) || st.st_dev != old.st_dev || st.st_ino != old.st_ino) {
    // Replaced meanwhile by something else.
    throw_os_error(first_error ? first_error : EAGAIN);
  }
  old_ = st;
  // Writes drop the file's capabilities: they are set again at the end.
  capability_.clear();
  try {
    if (auto value = attribute_value(fd_path(fd.get()), kCapability)) capability_ = std::move(*value);
  } catch (const CommandError&) {
    // None that can be read: none to give back.
  }
  // The old bytes are copied aside first: beside the file, else in the
  // program's data folder.
  std::string failure;
  for (int i = 0; i < 2; ++i) {
    UniqueFd other;
    std::string other_path;
    if (i > 0) {
      other_path = (folders::data_dir() / kOldCopiesFolder).string();
      // Made private by its mkdir, the data folder too when missing; one
      // that someone widened is narrowed.
      if (folders::make_data_dir() == 0 && (::mkdir(other_path.c_str(), 0700) == 0 || errno == EEXIST)) {
        ::chmod(other_path.c_str(), 0700);
      }
      try {
        other = std::move(open_folder(other_path).folder);
      } catch (const CommandError& e) {
        failure = e.what();
        continue;
      }
    }
    const int folder = i == 0 ? place_.folder.get() : other.get();
    std::string name, copy;
    struct stat made {};
    int err = 0;
    UniqueFd held = create_held(folder, i == 0 ? place_.folder_path : other_path, 0600, O_RDWR, name, copy,
                                kAsideSuffix, made, err);
    if (!held) {
      failure = os_error_text(err);
      continue;
    }
    // Beside the file, a copy that outlives a failure is its owner's to take
    // back (where this process may give it).
    if (i == 0 && (made.st_uid != old_.st_uid || made.st_gid != old_.st_gid)) {
      (void)::fchown(held.get(), old_.st_uid, old_.st_gid);
    }
    try {
      copy_file_bytes(fd.get(), held.get());
      if (::fsync(held.get()) != 0) throw_os_error(errno);
    } catch (const CommandError& e) {
      failure = e.what();
      held.reset();
      ::unlinkat(folder, name.c_str(), 0);
      continue;
    }
    kept_copy_ = copy;
    kept_copy_name_ = name;
    kept_copy_folder_ = std::move(other);
    kept_copy_fd_ = std::move(held);
    fd_ = std::move(fd);
    break;
  }
  if (kept_copy_.empty()) throw CommandError(kNoCopyText + failure);
  in_place_ = true;
  if (::ftruncate(fd_.get(), 0) != 0) {
    const int err = errno;
    abandon(os_error_text(err));
    throw_os_error(err);
  }
}

StagedFile::~StagedFile() {
  if (done_) return;
  try {
    abandon("");
  } catch (...) {
    // The old bytes stay in their copy.
  }
}

void StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void StagedFile::restart() {
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) < 0) throw_os_error(errno);
}

void StagedFile::commit(bool flush, struct stat* after) {
  try {
    if (in_place_) {
      if (flush && ::fsync(fd_.get()) != 0) throw_os_error(errno);
      if (!still_in_place(place_)) {
        throw CommandError(folder_changed_text(place_.folder_path, "le nouveau contenu n'a pas été gardé."));
      }
      restore_special_bits();
    } else {
      if (replaces_ || new_mode_) {
        if (::fchmod(fd_.get(), replaces_ ? (old_.st_mode & 07777) : *new_mode_) != 0) throw_os_error(errno);
      }
      if (!capability_.empty() &&
          ::fsetxattr(fd_.get(), kCapability, capability_.data(), capability_.size(), 0) != 0) {
        throw_os_error(errno);
      }
      if (flush && ::fsync(fd_.get()) != 0) throw_os_error(errno);
      if (!still_in_place(place_)) {
        throw CommandError(folder_changed_text(place_.folder_path, "le fichier n'a pas été remplacé."));
      }
      // Still held: the clean-up of another process never takes a file
      // that is about to be renamed.
      const int dir = place_.folder.get();
      if (::renameat(dir, temp_name_.c_str(), dir, place_.name.c_str()) != 0) throw_os_error(errno);
      temp_.clear();
      temp_name_.clear();
    }
  } catch (...) {
    abandon();
    throw;
  }
  done_ = true;
  if (after && ::fstat(fd_.get(), after) != 0) *after = {};
  (void)fd_.close();
  if (in_place_) {
    kept_copy_fd_.reset();
    ::unlinkat(kept_copy_folder(), kept_copy_name_.c_str(), 0);
    kept_copy_.clear();
  }
}

void StagedFile::put_back() {
  // The bytes that were there, their length and their times.
  if (::ftruncate(fd_.get(), 0) != 0) throw_os_error(errno);
  copy_file_bytes(kept_copy_fd_.get(), fd_.get());
  if (::fsync(fd_.get()) != 0) throw_os_error(errno);
  restore_special_bits();
  const struct timespec times[2] = {old_.st_atim, old_.st_mtim};
  (void)::futimens(fd_.get(), times);
}

void StagedFile::restore_special_bits() {
  // The system drops the set-id bits when the file is truncated or written
  // (without CAP_FSETID, the owner included) and always its capabilities.
  struct stat now {};
  if (::fstat(fd_.get(), &now) == 0 && (now.st_mode & 07777) != (old_.st_mode & 07777)) {
    (void)::fchmod(fd_.get(), old_.st_mode & 07777);
  }
  if (!capability_.empty()) (void)::fsetxattr(fd_.get(), kCapability, capability_.data(), capability_.size(), 0);
}

void StagedFile::abandon(std::string cause) {
  if (done_) return;
  done_ = true;
  if (!in_place_) {
    fd_.reset();
    if (!temp_name_.empty()) ::unlinkat(place_.folder.get(), temp_name_.c_str(), 0);
    return;
  }
  try {
    put_back();
  } catch (const std::exception& e) {
    fd_.reset();
    kept_copy_fd_.reset();
    if (cause.empty()) cause = current_error_text();
    throw CommandError(old_content_kept_text(cause, e.what(), kept_copy_));
  }
  fd_.reset();
  kept_copy_fd_.reset();
  ::unlinkat(kept_copy_folder(), kept_copy_name_.c_str(), 0);
  kept_copy_.clear();
}

}  // namespace tarnel::fs
