#include "fs/local_place.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <vector>

#include "fs/paths.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"

namespace tarnel::fs {

namespace {

constexpr int kMostLinks = 40;

// One step of a walk: a component to open, or, after the components of a
// link of another user, the check that the folder reached is that user's.
struct Step {
  std::string name;
  std::optional<uid_t> owner;
  std::string link;  // the link checked, for the text
};

void split_into(std::deque<Step>& steps, std::string_view path) {
  std::deque<Step> parts;
  std::size_t at = 0;
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) parts.push_back({std::string(path.substr(at, slash - at)), std::nullopt, {}});
    at = slash + 1;
  }
  steps.insert(steps.begin(), parts.begin(), parts.end());
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

// The text of the link `fd` (opened with O_PATH | O_NOFOLLOW) or, with a
// name, of the link `name` in the folder `fd`.
std::string link_text(int fd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(fd, name, buf.data(), buf.size());
    if (n < 0) throw_os_error(errno);
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The system's rule for links in shared folders.
void check_shared_folder_rule(const std::string& link, const struct stat& link_st, const struct stat& folder) {
  if (link_st.st_uid == ::geteuid()) return;
  const bool shared = (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH);
  if (shared && folder.st_uid != link_st.st_uid) {
    throw CommandError("« " + link + " » est le lien d'un autre utilisateur dans un dossier partagé : il n'est pas suivi.");
  }
}

UniqueFd open_start(bool absolute, std::vector<std::string>& resolved) {
  resolved.clear();
  if (!absolute) {
    char* cwd = ::getcwd(nullptr, 0);
    if (!cwd) throw_os_error(errno);
    std::deque<Step> parts;
    split_into(parts, cwd);
    ::free(cwd);
    for (auto& p : parts) resolved.push_back(std::move(p.name));
  }
  UniqueFd fd(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw_os_error(errno);
  return fd;
}

// The folder of an absolute path without links, "." or ".." in one call
// (openat2 refusing every link), as most paths are; none when the path is
// of another form, holds a link, or the system lacks the call: the walk
// below then decides, and gives the error.
std::optional<LocalPlace> open_plain_folder(const std::string& path) {
#ifdef SYS_openat2
  if (path.empty() || path[0] != '/') return std::nullopt;
  std::deque<Step> parts;
  split_into(parts, path);
  std::vector<std::string> names;
  for (auto& p : parts) {
    if (p.name == "." || p.name == "..") return std::nullopt;
    names.push_back(std::move(p.name));
  }
  open_how how{};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  UniqueFd fd(static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
  if (!fd) return std::nullopt;
  LocalPlace place;
  if (::fstat(fd.get(), &place.folder_st) != 0) return std::nullopt;
  place.folder = std::move(fd);
  place.folder_path = joined(names);
  return place;
#else
  (void)path;
  return std::nullopt;
#endif
}

}  // namespace

std::string LocalPlace::path() const { return join_path(folder_path, name); }

LocalPlace open_folder(const std::string& path) {
  if (auto plain = open_plain_folder(path)) return std::move(*plain);
  std::vector<std::string> resolved;
  UniqueFd cur = open_start(!path.empty() && path[0] == '/', resolved);
  std::deque<Step> todo;
  split_into(todo, path);
  int links = 0;
  while (!todo.empty()) {
    Step step = std::move(todo.front());
    todo.pop_front();
    if (step.owner) {
      struct stat reached {};
      if (::fstat(cur.get(), &reached) != 0) throw_os_error(errno);
      if (reached.st_uid != *step.owner) {
        throw CommandError("« " + step.link +
                           " » est le lien d'un autre utilisateur vers un dossier qui n'est pas le sien : il n'est pas suivi.");
      }
      continue;
    }
    if (step.name == ".") continue;
    if (step.name == "..") {
      UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up) throw_os_error(errno);
      cur = std::move(up);
      if (!resolved.empty()) resolved.pop_back();
      continue;
    }
    UniqueFd next(::openat(cur.get(), step.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) throw_os_error(errno);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) throw_os_error(errno);
    if (S_ISDIR(st.st_mode)) {
      cur = std::move(next);
      resolved.push_back(std::move(step.name));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) throw_os_error(ENOTDIR);
    if (++links > kMostLinks) throw_os_error(ELOOP);
    const std::string link = join_path(joined(resolved), step.name);
    struct stat folder {};
    if (::fstat(cur.get(), &folder) != 0) throw_os_error(errno);
    check_shared_folder_rule(link, st, folder);
    const std::string text = link_text(next.get(), "");
    if (text.empty()) throw_os_error(ENOENT);
    if (st.st_uid != ::geteuid() && st.st_uid != 0) todo.push_front({{}, st.st_uid, link});
    split_into(todo, text);
    if (text[0] == '/') cur = open_start(true, resolved);
  }
  LocalPlace place;
  if (::fstat(cur.get(), &place.folder_st) != 0) throw_os_error(errno);
  place.folder = std::move(cur);
  place.folder_path = joined(resolved);
  return place;
}

std::optional<LocalPlace> resolve_place(const std::string& path, bool follow_links) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  std::string parent = parent_of(path);
  for (int hops = 0;; ++hops) {
    LocalPlace place = open_folder(parent);
    place.name = std::move(*name);
    if (!follow_links) return place;
    UniqueFd entry(::openat(place.folder.get(), place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!entry || ::fstat(entry.get(), &st) != 0 || !S_ISLNK(st.st_mode)) return place;
    if (hops == kMostLinks) throw_os_error(ELOOP);
    check_shared_folder_rule(place.path(), st, place.folder_st);
    const std::string text = link_text(entry.get(), "");
    const std::string next = !text.empty() && text[0] == '/' ? text : join_path(place.folder_path, text);
    name = last_component(next);
    if (!name) return std::nullopt;
    parent = parent_of(next);
  }
}

bool still_in_place(const LocalPlace& place) {
  // Only the folder's identity is compared: nothing is written through the
  // path, so the system's own walk (one call) tells as well as ours.
  struct stat now {};
  return ::stat(place.folder_path.c_str(), &now) == 0 && now.st_dev == place.folder_st.st_dev &&
         now.st_ino == place.folder_st.st_ino;
}

std::string folder_changed_text(const std::string& folder, const std::string& what) {
  return "Le dossier « " + folder + " » a changé pendant l'enregistrement (remplacé ou déplacé) : " + what;
}

}  // namespace tarnel::fs
