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

std::string read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) throw_os_error(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The system's rule for links in shared folders: in a folder that everyone
// may write to and that has the sticky bit, a link is followed only when it
// belongs to this process's user or to the folder's owner.
bool may_follow(const std::string& link, const struct stat& st) {
  if (st.st_uid == ::geteuid()) return true;
  struct stat dir {};
  if (::stat(parent_of(link).c_str(), &dir) != 0) return false;
  const bool shared = (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
  return !shared || dir.st_uid == st.st_uid;
}

bool is_refusal(int err) { return err == EACCES || err == EPERM || err == EROFS; }

// A new temporary file held against the clean-ups of other processes. One
// of them may have taken it between its creation and the lock (it was then
// no one's yet): it has no name any more, and another is made. Answers an
// empty descriptor and sets `err` when the folder refuses it.
UniqueFd create_held(const std::string& dir, mode_t mode, std::string& temp, const char* suffix, struct stat& st,
                     int& err) {
  for (int attempt = 0;; ++attempt) {
    std::string name = random_name(kStagedPrefix, suffix);
    temp = join_path(dir, name);
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
      err = errno;
      if (err == EEXIST && attempt < 8) continue;
      return fd;
    }
    if (::flock(fd.get(), LOCK_EX) != 0 || ::fstat(fd.get(), &st) != 0) {
      err = errno;
      fd.reset();
      ::unlink(temp.c_str());
      return fd;
    }
    if (st.st_nlink > 0 || attempt >= 8) return fd;
  }
}

// The names of the file's extended attributes that this process sees; none
// where the file system has none.
std::vector<std::string> attribute_names(const std::string& path, int fd) {
  std::vector<char> buf(256);
  for (;;) {
    ssize_t n = fd >= 0 ? ::flistxattr(fd, buf.data(), buf.size()) : ::llistxattr(path.c_str(), buf.data(), buf.size());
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
      ssize_t need = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
      if (need < 0) throw_os_error(errno);
      buf.resize(static_cast<std::size_t>(need) + 256);
      continue;
    }
    if (errno == ENOTSUP) return {};
    throw_os_error(errno);
  }
}

// One attribute's value; none when it went meanwhile.
std::optional<std::string> attribute_value(const std::string& path, const std::string& name) {
  std::string value(256, '\0');
  for (;;) {
    ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno == ENODATA) return std::nullopt;
    if (errno != ERANGE) throw_os_error(errno);
    ssize_t need = ::lgetxattr(path.c_str(), name.c_str(), nullptr, 0);
    if (need < 0) throw_os_error(errno);
    value.resize(static_cast<std::size_t>(need) + 64);
  }
}

// Gives the temporary file every attribute of the old file and none other
// (an access list inherited from the folder's default one, say). False when
// one may not be read or given: the file is then written in place.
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

std::string staged_name() { return random_name(kStagedPrefix, kStagedSuffix); }

bool is_staged_name(std::string_view name) { return is_program_name(name, kStagedSuffix); }

std::string aside_name() { return random_name(kStagedPrefix, kAsideSuffix); }

bool is_aside_name(std::string_view name) { return is_program_name(name, kAsideSuffix); }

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
  auto name = last_component(path);
  if (!name) return std::nullopt;
  std::string cur = join_path(parent_of(path), *name);
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    if (hops == 40) throw_os_error(ELOOP);
    if (!may_follow(cur, st)) {
      throw CommandError("« " + cur + " » est le lien d'un autre utilisateur dans un dossier partagé : il n'est pas suivi.");
    }
    std::string to = read_link(cur);
    cur = !to.empty() && to[0] == '/' ? to : join_path(parent_of(cur), to);
    name = last_component(cur);
    if (!name) return std::nullopt;
    cur = join_path(parent_of(cur), *name);
  }
  return cur;
}

StagedFile::StagedFile(std::filesystem::path destination, StagedOptions options)
    : destination_(std::move(destination)), new_mode_(options.new_mode) {
  if (options.follow_links) {
    auto target = replace_target(destination_.string());
    if (!target) throw CommandError("Chemin invalide");
    destination_ = *target;
  }
  dir_ = parent_of(destination_.string());
  clean_leftovers(dir_);

  // A link (when not followed) or a folder at the destination is replaced by
  // the rename (or refuses it), never written through.
  replaces_ = ::lstat(destination_.c_str(), &old_) == 0 && S_ISREG(old_.st_mode);
  if (replaces_ && old_.st_nlink > 1) {
    // A new file would split the names: the others would keep the old bytes.
    open_in_place(old_, 0);
    return;
  }
  struct stat made {};
  int err = 0;
  // Private while it fills when it takes its bits at the end (those of the
  // file it replaces, or the ones asked for).
  fd_ = create_held(dir_, replaces_ || new_mode_ ? 0600 : 0666, temp_, kStagedSuffix, made, err);
  if (!fd_) {
    temp_.clear();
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
  if (carried) carried = carry_attributes(destination_.string(), fd_.get(), capability_);
  if (!carried) {
    // The new file could not be what the old one was: the old one is kept
    // and written in place.
    fd_.reset();
    ::unlink(temp_.c_str());
    temp_.clear();
    capability_.clear();
    open_in_place(old_, 0);
  }
}

void StagedFile::open_in_place(const struct stat& old, int first_error) {
  UniqueFd fd(::open(destination_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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
    if (auto value = attribute_value(destination_.string(), kCapability)) capability_ = std::move(*value);
  } catch (const CommandError&) {
    // None that can be read: none to give back.
  }
  // The old bytes are copied aside first: beside the file, else in the
  // program's data folder.
  std::string failure;
  std::vector<std::string> places = {dir_};
  places.push_back((folders::data_dir() / kOldCopiesFolder).string());
  for (std::size_t i = 0; i < places.size(); ++i) {
    if (i > 0) {
      std::error_code ec;
      std::filesystem::create_directories(places[i], ec);
      if (!ec) ::chmod(places[i].c_str(), 0700);
    }
    std::string copy;
    struct stat made {};
    int err = 0;
    UniqueFd held = create_held(places[i], 0600, copy, kAsideSuffix, made, err);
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
      ::unlink(copy.c_str());
      continue;
    }
    backup_ = copy;
    backup_fd_ = std::move(held);
    fd_ = std::move(fd);
    break;
  }
  if (backup_.empty()) throw CommandError(kNoCopyText + failure);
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
      // Still held: the clean-up of another process never takes a file
      // that is about to be renamed.
      if (::rename(temp_.c_str(), destination_.c_str()) != 0) throw_os_error(errno);
      temp_.clear();
    }
  } catch (...) {
    abandon();
    throw;
  }
  done_ = true;
  if (after && ::fstat(fd_.get(), after) != 0) *after = {};
  (void)fd_.close();
  if (in_place_) {
    backup_fd_.reset();
    ::unlink(backup_.c_str());
    backup_.clear();
  }
}

void StagedFile::put_back() {
  // The bytes that were there, their length and their times.
  if (::ftruncate(fd_.get(), 0) != 0) throw_os_error(errno);
  UniqueFd copy(::open(backup_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!copy) throw_os_error(errno);
  copy_file_bytes(copy.get(), fd_.get());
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
    if (!temp_.empty()) ::unlink(temp_.c_str());
    return;
  }
  try {
    put_back();
  } catch (const std::exception& e) {
    fd_.reset();
    backup_fd_.reset();
    if (cause.empty()) cause = current_error_text();
    throw CommandError(old_content_kept_text(cause, e.what(), backup_));
  }
  fd_.reset();
  backup_fd_.reset();
  ::unlink(backup_.c_str());
  backup_.clear();
}

}  // namespace tarnel::fs
