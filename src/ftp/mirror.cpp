#include "ftp/mirror.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <type_traits>
#include <vector>

#include "fs/paths.hpp"
#include "fs/staged_file.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/listing.hpp"
#include "lib/app.hpp"
#include "lib/os_error.hpp"
#include "platform/folders.hpp"

namespace tarnel::ftp {

namespace {

namespace sfs = std::filesystem;

// One lock per mirror folder, so that two runs never write the same copies
// and index at once. The map only grows, by one entry per client searched.
std::shared_ptr<std::mutex> folder_lock(const sfs::path& mirror) {
  static std::mutex guard;
  static std::map<std::string, std::shared_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& m = locks[sfs::absolute(mirror).lexically_normal().string()];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

// The names below the mirror folder of a remote path (empty names between
// "/" dropped); none when one of them is "." or "..", so that the copy
// could lie outside the folder.
std::optional<std::vector<std::string>> local_parts(const std::string& remote) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= remote.size()) {
    auto end = remote.find('/', start);
    if (end == std::string::npos) end = remote.size();
    std::string name = remote.substr(start, end - start);
    if (name == "." || name == ".." || name.find('\0') != std::string::npos) return std::nullopt;
    if (!name.empty()) parts.push_back(std::move(name));
    start = end + 1;
  }
  return parts;
}

enum class Kind { Missing, Folder, Other };

Kind kind_of(const sfs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

// A file's copy in the mirror, once it is known that no name on the way is
// "..", a symbolic link or a file.
class LocalCopy {
 public:
  // None when the copy of `remote` could not stay inside `mirror`.
  static std::optional<LocalCopy> of(const sfs::path& mirror, const std::string& remote) {
    auto parts = local_parts(remote);
    if (!parts || parts->empty()) return std::nullopt;
    LocalCopy c;
    c.folder_ = mirror;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      c.folder_ /= (*parts)[i];
      Kind k = kind_of(c.folder_);
      if (k == Kind::Other) return std::nullopt;  // a link, or a file in the way
      if (k == Kind::Missing) break;              // nothing further exists yet
    }
    c.folder_ = mirror;
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) c.folder_ /= (*parts)[i];
    c.file_ = c.folder_ / parts->back();
    if (kind_of(c.file_) == Kind::Folder) return std::nullopt;
    return c;
  }

  // A regular file, not a link.
  bool present() const {
    struct stat st {};
    return ::lstat(file_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }

  // Removes the copy (never what a link points to); failures are ignored.
  void remove() const { ::unlink(file_.c_str()); }

  // Writes the bytes to a new file beside the copy and renames it over the
  // copy. Throws CommandError with the system's text.
  void write(const sfs::path& mirror, const std::string& bytes) const {
    std::error_code ec;
    sfs::create_directories(mirror, ec);
    if (ec) throw_os_error(ec.value());
    make_folders(mirror, folder_);
    write_replacing(file_, bytes);
  }

  static void make_folders(const sfs::path& mirror, const sfs::path& folder) {
    sfs::path at = mirror;
    for (const auto& name : folder.lexically_relative(mirror)) {
      if (name == ".") continue;
      at /= name;
      if (::mkdir(at.c_str(), 0755) == 0) continue;
      int err = errno;
      if (err != EEXIST) throw_os_error(err);
      // What was checked before may have changed since: never go through a link.
      if (kind_of(at) != Kind::Folder) throw_os_error(ENOTDIR);
    }
  }

  static void write_replacing(const sfs::path& file, const std::string& bytes) {
    // A link in the mirror is replaced, never written through.
    fs::StagedFile staged(file, {.follow_links = false});
    staged.write(bytes);
    // A copy of the cache: one flush per file would cost a first run of
    // thousands of files more than the run itself.
    staged.commit(false);
  }

 private:
  sfs::path folder_, file_;
};

// The index of the last run; empty when the file is missing, unreadable or
// not a JSON object. Keys whose copy could not stay inside the folder, and
// values that are not texts, are left out.
std::map<std::string, std::string> read_index(const sfs::path& mirror) {
  std::map<std::string, std::string> index;
  int fd = ::open((mirror / kMirrorIndexName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return index;
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return index;
  for (const auto& [key, value] : json.items()) {
    if (value.is_string() && local_parts(key)) index[key] = value.get<std::string>();
  }
  return index;
}

void write_index(const sfs::path& mirror, const std::map<std::string, std::string>& index) {
  Json json = Json::object();
  for (const auto& [key, value] : index) json[key] = value;
  LocalCopy::write_replacing(mirror / kMirrorIndexName, to_json_text(json));
}

// "{size}:{secs}", the seconds since 1970 of the listed time (0 before).
std::string index_value(const FtpListEntry& e) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.modified.time_since_epoch()).count();
  return std::to_string(e.size) + ":" + std::to_string(secs > 0 ? secs : 0);
}

// The run's own control connection, opened on first use.
class RunConnection {
 public:
  explicit RunConnection(const FtpSettings& s) : settings_(s) {}
  ~RunConnection() {
    if (!conn_) return;
    try {
      conn_->quit();
    } catch (const std::exception&) {
    }
  }

  // `op` (a listing) on the connection: connects when needed; after a
  // failure, a connection that answers NOOP gives the failure, a dead one is
  // replaced once (the old one closed without QUIT) and `op` runs again.
  // Throws with the client's text.
  template <class F>
  auto run(F&& op) -> std::invoke_result_t<F&, Connection&> {
    if (!conn_) conn_ = ftp_ensure_connected(settings_);
    try {
      return op(*conn_);
    } catch (const std::exception&) {
      if (conn_->noop()) throw;
    }
    conn_ = ftp_ensure_connected(settings_);
    return op(*conn_);
  }

  // The file's bytes, at most `limit`; none when it could not be fetched
  // (retried with the same rules as a listing). `cut`: the limit was reached.
  std::optional<std::string> fetch(const std::string& path, std::uint64_t limit, bool& cut) {
    try {
      if (!conn_) conn_ = ftp_ensure_connected(settings_);
      try {
        return retr(path, limit, cut);
      } catch (const std::exception&) {
        if (conn_->noop()) return std::nullopt;
      }
      conn_ = ftp_ensure_connected(settings_);
      return retr(path, limit, cut);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }

 private:
  std::string retr(const std::string& path, std::uint64_t limit, bool& cut) {
    auto bytes = ftp_retr_limited(*conn_, path, limit, cut);
    // A transfer stopped short leaves the connection in doubt.
    if (cut && !conn_->noop()) conn_.reset();
    return bytes;
  }

  const FtpSettings& settings_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace

sfs::path mirror_folder(const std::string& client_id) {
  return folders::cache_dir() / "ftp-miroir" / fs::mirror_folder_name(client_id);
}

sfs::path ftp_mirror_sync(const FtpSettings& settings, const sfs::path& mirror, const std::string& root,
                          const MirrorProgress& progress, const std::function<bool()>& stopped) {
  const std::string walked = root.empty() ? "/" : root;
  auto root_parts = local_parts(walked);
  if (!root_parts) throw CommandError("Chemin invalide");
  sfs::path local = mirror;
  for (const auto& name : *root_parts) local /= name;

  auto lock_of_folder = folder_lock(mirror);
  std::lock_guard folder_guard(*lock_of_folder);

  auto index = read_index(mirror);
  std::vector<std::pair<std::string, std::size_t>> stack{{walked, 0}};
  std::set<std::string> seen;
  std::uint64_t fetched = 0, scanned = 0, listed = 0;
  bool complete = true;
  // A tree too deep ends the run with its text once what was fetched is in
  // the index.
  std::optional<CommandError> too_deep;
  {
    RunConnection conn(settings);
    TreeWalk walk;
    try {
      conn.run([&](Connection& c) {
        walk = TreeWalk();
        walk.start(c, walked);
      });
    } catch (const std::exception& e) {
      throw CommandError(e.what());
    }
    while (!stack.empty() && complete) {
      auto [folder, depth] = std::move(stack.back());
      stack.pop_back();
      // A newer search, or a tree whose folders never end, stops the walk:
      // what was not seen stays as the last run left it.
      if ((stopped && stopped()) || ++listed > kMirrorMaxFiles) {
        complete = false;
        break;
      }
      std::vector<FtpListEntry> entries;
      try {
        entries = conn.run([&](Connection& c) { return walk.list(c, folder); });
      } catch (const std::exception& e) {
        if (folder == walked) throw CommandError(e.what());
        continue;  // a subfolder that cannot be listed is left out
      }
      for (const auto& e : entries) {
        if (e.name == "." || e.name == ".." || walk.is_link(e)) continue;
        std::string path = join_remote(folder, e.name);
        if (e.kind == FtpEntryKind::Folder) {
          if (e.name == ".git" || e.name == "node_modules" || fs::is_private_folder_name(e.name)) continue;
          try {
            walk.enter(e, depth);
          } catch (const CommandError& deep) {
            too_deep = deep;
            complete = false;
            break;
          }
          stack.emplace_back(path, depth + 1);
          continue;
        }
        if (e.kind != FtpEntryKind::File) continue;
        if (fs::is_staged_name(e.name)) {
          // A copy under way, or left by one that died: never the user's
          // file, and never searched. A copy an earlier run made goes now.
          if (auto copy = LocalCopy::of(mirror, path)) copy->remove();
          index.erase(path);
          continue;
        }
        if (++scanned > kMirrorMaxFiles) {
          complete = false;
          break;
        }
        seen.insert(path);
        auto copy = LocalCopy::of(mirror, path);
        if (!copy) continue;  // a name that would lead outside the folder
        std::string value = index_value(e);
        auto known = index.find(path);
        if (known != index.end() && known->second == value && copy->present()) continue;
        if (e.size > kMirrorMaxFile) {
          copy->remove();
          index.erase(path);
          continue;
        }
        bool cut = false;
        auto bytes = conn.fetch(path, kMirrorMaxFile + 1, cut);
        if (!bytes) continue;  // retried by the next run
        if (cut) {
          // Larger than its listing said: treated as a file too large.
          copy->remove();
          index.erase(path);
          continue;
        }
        // Less or more than the listing said (cut short, or changed since):
        // the earlier copy stays, and the next run fetches it again.
        if (e.size != 0 && bytes->size() != e.size) continue;
        copy->write(mirror, *bytes);
        index[path] = value;
        if (++fetched % kMirrorProgressStep == 0) progress(fetched, scanned, false);
      }
    }
  }  // QUIT on the run's connection

  if (complete) {
    const std::string prefix = root + "/";
    for (auto it = index.begin(); it != index.end();) {
      if (it->first.compare(0, prefix.size(), prefix) != 0 || seen.count(it->first)) {
        ++it;
        continue;
      }
      if (auto copy = LocalCopy::of(mirror, it->first)) copy->remove();
      it = index.erase(it);
    }
  }

  std::error_code ec;
  sfs::create_directories(mirror, ec);
  if (ec) throw_os_error(ec.value());
  write_index(mirror, index);
  if (too_deep) throw *too_deep;
  progress(fetched, scanned, true);
  return local;
}

void emit_ftp_miroir(App& app, const std::string& label, std::uint64_t fetched, std::uint64_t scanned, bool done) {
  try {
    app.emit("ftp-miroir", Json{{"label", label}, {"fetched", fetched}, {"scanned", scanned}, {"done", done}});
  } catch (const std::exception&) {
  }
}

}  // namespace tarnel::ftp
