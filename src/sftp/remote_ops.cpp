#include "sftp/remote_ops.hpp"

#include <algorithm>
#include <deque>

#include "fs/order.hpp"
#include "fs/paths.hpp"
#include "fs/staged_file.hpp"
#include "fs/text.hpp"
#include "lib/command.hpp"
#include "sftp/other_names.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel::sftp {

std::string remote_child(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string too_deep_text(std::size_t max_depth) {
  return "Arborescence trop profonde : plus de " + std::to_string(max_depth) + " niveaux de dossiers.";
}

bool usable_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::optional<FileStamp> StampBook::get(const std::string& path) const {
  std::lock_guard lock(m_);
  auto it = map_.find(path);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void StampBook::put(const std::string& path, const FileStamp& stamp) {
  std::lock_guard lock(m_);
  // Past the bound the book starts over: only the same-second check of the
  // forgotten paths is lost.
  if (map_.size() >= kMaxPaths && !map_.count(path)) map_.clear();
  map_[path] = stamp;
}

std::vector<fs::DirEntry> list_dir(SftpClient& c, const std::string& path) {
  auto items = c.read_dir(path);
  std::vector<fs::DirEntry> out;
  std::vector<std::size_t> links;  // entries whose target decides is_dir
  std::vector<std::string> probes;
  for (const auto& it : items) {
    // A folder of the check of other names that a cut left holds a name of
    // a file of this folder: it goes with this listing.
    if (usable_name(it.name) && left_probe_folder(it)) probes.push_back(remote_child(path, it.name));
    // The program's own temporary files are not the user's.
    if (it.name == ".DS_Store" || !usable_name(it.name) || fs::is_staged_name(it.name)) continue;
    fs::DirEntry e;
    e.name = it.name;
    e.path = remote_child(path, it.name);
    e.is_dir = !it.attrs.is_link() && it.attrs.is_dir();
    if (it.attrs.is_link()) links.push_back(out.size());
    out.push_back(std::move(e));
  }
  items = {};
  // The links' STATs go out together (a window of them at a time) and share
  // one deadline: a server that leaves them unanswered costs one time-out.
  const Deadline deadline = after(limits().request);
  constexpr std::size_t kWindow = 256;
  std::deque<std::pair<std::size_t, std::shared_ptr<SftpClient::Pending>>> inflight;
  std::size_t next = 0;
  try {
    while (next < links.size() || !inflight.empty()) {
      while (next < links.size() && inflight.size() < kWindow) {
        std::string body;
        put_str(body, out[links[next]].path);
        inflight.emplace_back(links[next], c.send(FXP_STAT, body));
        ++next;
      }
      auto [index, p] = std::move(inflight.front());
      inflight.pop_front();
      auto reply = c.wait(p, deadline);
      try {
        out[index].is_dir = SftpClient::expect_attrs(reply).is_dir();
      } catch (const SftpError&) {
        // A dangling or unreadable link shows as a file.
      }
    }
  } catch (...) {
    for (auto& [index, p] : inflight) c.abandon(p);
    throw;
  }
  if (!probes.empty()) {
    try {
      remove_probe_folders(c, probes);
    } catch (const std::exception&) {
      // The listing stands; the next one tries again.
    }
  }
  fs::sort_entries(out);
  return out;
}

namespace {

// Reads from an open handle into a string, at most `max` bytes.
std::string read_handle(SftpClient& c, const std::string& handle, std::uint64_t offset, std::uint64_t max) {
  std::string out;
  c.read_stream(handle, offset, max, [&](const char* p, std::size_t n) {
    out.append(p, n);
    return true;
  });
  return out;
}

}  // namespace

fs::FileContent read_text(SftpClient& c, const std::string& path, StampBook* stamps) {
  auto a = c.stat(path);
  if (a.size && *a.size > fs::kEditorLimit) throw CommandError(fs::too_big_marker(*a.size));
  auto h = c.open(path, FXF_READ);
  std::string bytes;
  try {
    // One byte past the limit is enough to know the file is too big.
    bytes = read_handle(c, h, 0, fs::kEditorLimit + 1);
  } catch (...) {
    c.close_nowait(h);
    throw;
  }
  c.close(h);
  if (stamps) stamps->put(path, {a.mtime_ms(), a.size});
  return fs::decode_text(std::move(bytes), a.mtime_ms());
}

fs::FilePart read_part(SftpClient& c, const std::string& path, bool fin) {
  auto h = c.open(path, FXF_READ);
  struct Closer {
    SftpClient& c;
    std::string h;
    ~Closer() { c.close_nowait(h); }
  } closer{c, h};
  auto a = c.fstat(h);
  std::optional<std::uint64_t> size = a.size;
  std::uint64_t start = 0;
  if (fin && size && *size >= fs::kExtractWindow) start = *size - fs::kExtractWindow;
  auto window = read_handle(c, h, start, fs::kExtractWindow);
  bool cut = size ? window.size() < *size : window.size() == fs::kExtractWindow;
  if (cut) fs::cut_to_lines(window, fin);
  return fs::decode_part(std::move(window), size, fin);
}

std::uint64_t stat_size(SftpClient& c, const std::string& path) { return c.stat(path).size.value_or(0); }

std::string read_all(SftpClient& c, const std::string& path, std::uint64_t max) {
  auto h = c.open(path, FXF_READ);
  std::string bytes;
  try {
    // What arrives counts, whatever STAT said: one byte past the limit ends
    // the read.
    bytes = read_handle(c, h, 0, max == UINT64_MAX ? max : max + 1);
  } catch (...) {
    c.close_nowait(h);
    throw;
  }
  if (bytes.size() > max) {
    c.close_nowait(h);
    throw CommandError(fs::kPreviewTooBigText);
  }
  c.close(h);
  return bytes;
}

Json file_info(SftpClient& c, const std::string& path) {
  auto a = c.stat(path);
  bool dir = a.is_dir();
  Json j = Json::object();
  j["is_dir"] = dir;
  j["size"] = (!dir && a.size) ? Json(*a.size) : Json(nullptr);
  j["modified"] = a.mtime ? Json(a.mtime_ms()) : Json(nullptr);
  j["created"] = nullptr;
  j["mode"] = a.permissions ? Json(fs::permission_string(*a.permissions)) : Json(nullptr);
  j["owner"] = (a.uid && a.gid) ? Json(std::to_string(*a.uid) + ":" + std::to_string(*a.gid)) : Json(nullptr);
  j["items"] = nullptr;
  if (dir) {
    try {
      auto items = c.read_dir(path);
      std::uint64_t n = 0;
      for (const auto& it : items) {
        if (it.name != "." && it.name != "..") ++n;
      }
      j["items"] = n;
    } catch (const SftpError&) {
    }
  }
  return j;
}

std::uint64_t remote_mtime(SftpClient& c, const std::string& path) { return c.stat(path).mtime_ms(); }

std::uint64_t write_file(SftpClient& c, const std::string& path, const std::string& bytes,
                         std::optional<std::uint64_t> expected, SaveRun& run, StampBook& stamps) {
  if (run.chain.kept_) throw CommandError(run.chain.failure_.value_or(""));
  if (expected && !run.opened) {
    std::optional<Attrs> now;
    try {
      now = c.stat(path);
    } catch (const SftpError&) {
      // A file whose time cannot be read is written without the check.
    }
    if (now) {
      if (now->mtime_ms() != *expected) throw CommandError("CONFLIT");
      // The times have whole seconds: a change in the same second as the
      // read or write that gave the expected time shows in the size.
      auto known = stamps.get(path);
      if (known && known->mtime_ms == *expected && known->size && now->size && *known->size != *now->size) {
        throw CommandError("CONFLIT");
      }
    }
  }
  run.opened = true;
  if (!run.written) {
    replace_with_bytes(c, bytes, path, run.chain);
    run.written = true;
  }
  auto after = c.stat(path);
  stamps.put(path, {after.mtime_ms(), after.size});
  return after.mtime_ms();
}

bool exists(SftpClient& c, const std::string& path, bool follow) {
  try {
    if (follow) c.stat(path);
    else c.lstat(path);
    return true;
  } catch (const SftpError& e) {
    if (e.status == static_cast<int>(FX_NO_SUCH_FILE)) return false;
    throw;
  }
}

void create_file(SftpClient& c, const std::string& path) {
  if (exists(c, path)) throw CommandError(kNameTaken);
  // Exclusive: a file that appears between the test and the open is refused
  // by the server instead of being emptied.
  auto h = c.open(path, FXF_WRITE | FXF_CREAT | FXF_EXCL);
  c.close_nowait(h);
}

void create_dir(SftpClient& c, const std::string& path) { c.mkdir(path); }

void rename_entry(SftpClient& c, const std::string& from, const std::string& to) {
  if (exists(c, to)) throw CommandError(kNameTaken);
  c.rename(from, to);
}

void delete_path(SftpClient& c, const std::string& path, bool retry) {
  Attrs a;
  try {
    a = c.lstat(path);
  } catch (const SftpError& e) {
    // After a reconnection the first run may already have removed it all.
    if (retry && e.status == static_cast<int>(FX_NO_SUCH_FILE)) return;
    throw;
  }
  if (!a.is_dir()) {
    c.remove(path);
    return;
  }
  const std::size_t max_depth = limits().max_depth;
  std::vector<std::pair<std::string, std::size_t>> pending = {{path, 0}};
  std::vector<std::string> folders;
  while (!pending.empty()) {
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    auto items = c.read_dir(dir);
    if (depth >= max_depth && std::any_of(items.begin(), items.end(), [](const DirItem& it) {
          return usable_name(it.name) && it.attrs.is_dir();
        })) {
      throw CommandError(too_deep_text(max_depth));
    }
    for (const auto& it : items) {
      // Names that could lead outside the folder are never joined.
      if (!usable_name(it.name)) continue;
      auto child = remote_child(dir, it.name);
      if (it.attrs.is_dir()) {
        pending.emplace_back(child, depth + 1);
      } else {
        c.remove(child);
      }
    }
    folders.push_back(dir);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) c.rmdir(*it);
}

}  // namespace tarnel::sftp
