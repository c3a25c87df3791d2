#include "ftp/transfer_ops.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "fs/staged_file.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "ftp/leftover_sweep.hpp"
#include "ftp/listing.hpp"
#include "ftp/private_folder.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"

namespace tarnel::ftp {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void cancelled() { throw CommandError(kTransferCancelled); }

// The bytes of an upload: a local file behind a 256 KiB buffer, or bytes
// in memory. Every read hands out at most what was asked and counts it
// before it is sent; the cancel flag is read before each.
class UploadSource {
 public:
  UploadSource(int fd, TransferControl& control) : fd_(fd), control_(control) {}
  UploadSource(std::string_view bytes, TransferControl& control) : bytes_(bytes), control_(control) {}

  std::size_t read(char* out, std::size_t n) {
    if (control_.cancel.load()) cancelled();
    if (pos_ == len_) fill();
    const char* from = fd_ >= 0 ? buf_.data() : bytes_.data();
    std::size_t take = std::min(n, len_ - pos_);
    std::copy_n(from + pos_, take, out);
    pos_ += take;
    counted_ += take;
    control_.done.fetch_add(take);
    return take;
  }

  // Back to the first byte, with what was counted taken back: the bytes go
  // out again. A source nothing was read from is left alone (a pipe cannot
  // go back).
  void rewind() {
    if (!started_) return;
    if (fd_ >= 0 && ::lseek(fd_, 0, SEEK_SET) != 0) throw_os_error(errno);
    control_.done.fetch_sub(std::exchange(counted_, 0));
    pos_ = len_ = 0;
    started_ = false;
  }

 private:
  void fill() {
    if (fd_ < 0) {
      // All the bytes at once; once handed out, the end.
      if (!started_) len_ = bytes_.size();
      started_ = true;
      return;
    }
    started_ = true;
    buf_.resize(kTransferBuffer);
    pos_ = len_ = 0;
    for (;;) {
      auto got = ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw_os_error(errno);
      len_ = static_cast<std::size_t>(got);
      return;
    }
  }

  int fd_ = -1;
  std::string_view bytes_;
  TransferControl& control_;
  std::vector<char> buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t counted_ = 0;  // bytes counted in `done` since the start
  bool started_ = false;
};

}  // namespace

std::string transfer_error_text(const std::exception& e, const TransferControl& control) {
  if (control.cancel.load()) return kTransferCancelled;
  return e.what();
}

std::unique_ptr<Connection> ftp_open_transfer_connection(Ftps& ftps, std::uint32_t conn) {
  auto session = ftp_session(ftps, conn);
  FtpSettings copy;
  {
    std::lock_guard lock(session->mutex);
    copy = clone_ftp_settings(session->settings);
  }
  try {
    return ftp_open(copy);
  } catch (const FtpError& e) {
    throw CommandError(ftp_error_text(e));
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

std::vector<TransferItem> ftp_walk_remote(Connection& c, const std::string& path, bool is_dir,
                                          const TransferControl& control) {
  std::vector<TransferItem> items;
  if (!is_dir) {
    std::optional<std::uint64_t> size;
    try {
      size = size_of_reply(c.command("SIZE " + path));
    } catch (const std::exception&) {
      // A server that gives no size: the file is copied all the same.
    }
    // The permission bits of the new local file, when the server lists them.
    std::optional<std::uint32_t> mode;
    try {
      if (auto e = ftp_list_one(c, path); e && e->mode) mode = *e->mode & 0777u;
    } catch (const std::exception&) {
      // None listed: a new file gets the usual bits.
    }
    items.push_back({path, "", size.value_or(0), false, size.has_value(), mode});
    return items;
  }
  items.push_back({path, "", 0, true});
  TreeWalk walk([&] { return control.cancel.load(); }, kTransferCancelled);
  try {
    // The chosen folder is walked even when it is itself a link; the links
    // inside it are not, and neither are the folders above it.
    walk.start(c, path);
  } catch (const std::exception& e) {
    throw CommandError(transfer_error_text(e, control));
  }
  std::vector<std::pair<std::string, std::size_t>> stack = {{path, 0}};
  while (!stack.empty()) {
    auto [dir, depth] = std::move(stack.back());
    stack.pop_back();
    std::vector<FtpListEntry> entries;
    try {
      entries = walk.list(c, dir);
    } catch (const std::exception& e) {
      throw CommandError(transfer_error_text(e, control));
    }
    for (const auto& e : entries) {
      if (e.name == "." || e.name == ".." || e.name == ".DS_Store" || walk.is_link(e)) continue;
      std::string child = join_remote(dir, e.name);
      if (e.kind == FtpEntryKind::Folder) {
        // Nothing is copied before the walk ends: a tree too deep is refused whole.
        walk.enter(e, depth);
        stack.emplace_back(child, depth + 1);
        items.push_back({child, "", 0, true});
      } else {
        // A listing line without a size gives 0: no size is known then.
        items.push_back({child, "", e.size, false, e.size != 0,
                         e.mode ? std::optional<std::uint32_t>(*e.mode & 0777u) : std::nullopt});
      }
    }
  }
  std::stable_sort(items.begin(), items.end(),
                   [](const TransferItem& a, const TransferItem& b) { return a.source < b.source; });
  return items;
}

void FtpUploads::forget_entries() {
  for (auto& [path, folder] : folders) {
    folder.kinds.clear();
    folder.listed = false;
    folder.hidden_refused = false;
  }
}

void ftp_mkdir_transfer(Connection& c, const std::string& path, FtpUploads* uploads) {
  try {
    if (c.command("MKD " + path).code == 257 && uploads) uploads->folders[path].listed = true;
  } catch (const std::exception&) {
    // An existing folder, a refusal or a broken connection: the uploads
    // that follow tell.
  }
}

namespace {

// How far a transfer command got before it failed.
struct DataStart {
  bool untouched = false;  // it failed before the server took it: the file is as it was
  bool refused = false;    // ... because the server refused it for good (5xx)
};

// Runs one transfer command on a new data connection. Whatever the copy
// gives, the data connection is closed first and the server's reply to the
// command read after: a cancelled upload has then really ended on the server
// before anything else (DELE) is sent. A data connection that stalled for a
// whole time-out gives the connection up instead: the server has stopped,
// and its reply would cost the time-out again. The copy's own failure wins
// over the reply's. `start`, when given, tells how far the command got when
// opening it failed.
template <class Copy>
void over_data(Connection& c, const std::string& line, TransferControl& control, Copy&& copy,
               DataStart* start = nullptr) {
  std::unique_ptr<DataStream> data;
  bool accepted = false;
  try {
    data = c.open_data(line, &accepted);
  } catch (const ClientError& e) {
    if (start && !accepted && !c.broken()) {
      start->untouched = true;
      start->refused = e.kind() == ErrorKind::InvalidResponse && e.code() >= 500;
    }
    throw CommandError(transfer_error_text(e, control));
  } catch (const std::exception& e) {
    throw CommandError(transfer_error_text(e, control));
  }
  std::optional<std::string> failure;
  try {
    copy(*data);
  } catch (const std::exception& e) {
    failure = transfer_error_text(e, control);
  }
  data.reset();
  try {
    c.complete_transfer();
  } catch (const std::exception& e) {
    if (!failure) failure = transfer_error_text(e, control);
  }
  if (failure) throw CommandError(*failure);
}

// The temporary names an upload could not remove that are kept for the
// next one; beyond, the clean-up of leftovers takes them a day later.
constexpr std::size_t kUnremovedKept = 64;

// Removes a temporary file of ours; a refusal is ignored (it may never
// have been made). One whose DELE got no answer (the connection failed) is
// noted in `uploads`: the next upload with them removes it first, on its
// own connection.
void remove_own(Connection& c, const std::string& path, FtpUploads& uploads) {
  try {
    c.command("DELE " + path);
  } catch (const std::exception&) {
    if (uploads.unremoved.size() < kUnremovedKept) uploads.unremoved.push_back(path);
  }
}

// The outcome of RNFR and RNTO.
struct Renamed {
  enum Outcome {
    Done,     // renamed
    Refused,  // not renamed (a refusal, or the connection failed before RNTO went)
    Unknown,  // the connection failed after RNTO went: renamed or not
  } outcome;
  std::string error;  // the refusal's text, or the connection's
  int code = 0;       // the refusal's reply code
};

Renamed rename_entry(Connection& c, const std::string& from, const std::string& to) {
  Reply r;
  try {
    r = c.command("RNFR " + from);
  } catch (const std::exception& e) {
    return {Renamed::Refused, e.what()};
  }
  if (r.code != 350) return {Renamed::Refused, unexpected_reply(r).what(), r.code};
  try {
    r = c.command("RNTO " + to);
  } catch (const std::exception& e) {
    return {Renamed::Unknown, e.what()};
  }
  if (r.code == 250 || r.code == 200) return {Renamed::Done, {}};
  return {Renamed::Refused, unexpected_reply(r).what(), r.code};
}

// RNFR and RNTO sent together, in one round trip: a refused RNFR leaves
// nothing for the RNTO to rename, which the server then refuses too. Once
// both went, a connection that fails before the RNTO's reply leaves the
// rename unknown. `then_passive`: a PASV goes with them, for the next
// file's data connection (Connection::passive_reply); whatever its reply,
// refused, or none because the connection failed, the rename's outcome
// stands, and the next command meets the connection as it is.
Renamed rename_at_once(Connection& c, const std::string& from, const std::string& to, bool then_passive) {
  try {
    if (then_passive) {
      c.send_lines({"RNFR " + from, "RNTO " + to, "PASV"});
    } else {
      c.send_lines({"RNFR " + from, "RNTO " + to});
    }
  } catch (const std::exception& e) {
    return {Renamed::Unknown, e.what()};
  }
  Reply first, second;
  try {
    first = c.command_reply();
  } catch (const std::exception& e) {
    return {Renamed::Unknown, e.what()};
  }
  try {
    second = c.command_reply();
  } catch (const std::exception& e) {
    if (first.code != 350) return {Renamed::Refused, unexpected_reply(first).what(), first.code};
    return {Renamed::Unknown, e.what()};
  }
  if (then_passive) {
    try {
      c.passive_reply();
    } catch (const std::exception&) {
      // The connection is broken: the next command says so.
    }
  }
  if (first.code != 350) return {Renamed::Refused, unexpected_reply(first).what(), first.code};
  if (second.code == 250 || second.code == 200) return {Renamed::Done, {}};
  return {Renamed::Refused, unexpected_reply(second).what(), second.code};
}

// Whether two LIST entries name the same owner and group; an entry that
// names none is taken to.
bool same_owners(const FtpListEntry& a, const FtpListEntry& b) {
  auto same = [](const std::string& x, const std::string& y) { return x.empty() || y.empty() || x == y; };
  return same(a.owner, b.owner) && same(a.group, b.group);
}

bool other_mode(const FtpListEntry& a, const FtpListEntry& b) { return a.mode && b.mode && *a.mode != *b.mode; }

// Whether a new file with the mode of `made` would be readable, writable or
// runnable by someone `old` keeps out (or nothing tells).
bool more_open(const std::optional<FtpListEntry>& made, const FtpListEntry& old) {
  if (!made || !made->mode) return true;
  return (*made->mode & ~*old.mode & 0777u) != 0;
}

// The upload of one file, with what the transfer knows of its folder.
class Upload {
 public:
  Upload(Connection& c, UploadSource& source, const std::string& remote, TransferControl& control,
         FtpUploads& uploads, KeptCopy* old)
      : c_(c), source_(source), remote_(remote), control_(control), uploads_(uploads), old_(old ? *old : own_old_) {
    std::tie(folder_, name_) = ftp_split_path(remote);
  }

  void run() {
    uploads_.note.clear();
    remove_unremoved();
    auto [at, fresh] = uploads_.folders.try_emplace(folder_);
    if (fresh && uploads_.list_folders) list_and_clean(c_, folder_, at->second);
    remove_aside_left();
    if (at->second.hidden_refused || uploads_.renames_refused) return in_place();
    // What the file replaced has that a new one may not get: a link stays
    // a link and a file of several names keeps them, its owner and group
    // stay; none of that can be given to a new file over FTP, so such a file
    // is written in place. Its mode is given to the new file.
    const auto old = destination();
    if (old && !may_stand_for(*old)) return in_place();
    // A new file is never more open than the one it replaces, at any
    // instant: where the server makes new files more open, the new one is
    // stored in a private folder and renamed from there.
    std::string dir;
    if (old && old->mode) {
      if (!learn_new_file()) return in_place();
      if (more_open(uploads_.folders[folder_].new_file, *old)) {
        try {
          auto made = make_private_folder(c_, folder_, uploads_.private_folders, &live_dir_);
          if (!made) return in_place();
          dir = *made;
        } catch (const std::exception& e) {
          throw CommandError(transfer_error_text(e, control_));
        }
      }
    }
    // The copy goes to a temporary name beside the destination (or in the
    // private folder) and is renamed over it once whole; a failure removes
    // only that temporary file.
    const std::string temp_name = fs::staged_name();
    live_temp_ = fs::LiveName(temp_name);
    const std::string temp = join_remote(dir.empty() ? folder_ : dir, temp_name);
    DataStart start;
    try {
      over_data(c_, "STOR " + temp, control_, [&](DataStream& d) { send(d); }, &start);
    } catch (const CommandError&) {
      if (!start.refused) {
        remove_own(c_, temp, uploads_);
        remove_private(dir);
        throw;
      }
      remove_private(dir);
      // A folder that takes no new hidden name.
      if (dir.empty()) uploads_.folders[folder_].hidden_refused = true;
      return in_place();
    }
    if (old) {
      bool fits = false;
      try {
        fits = takes_over(temp, *old);
      } catch (const std::exception& e) {
        remove_own(c_, temp, uploads_);
        remove_private(dir);
        throw CommandError(transfer_error_text(e, control_));
      }
      if (!fits) {
        remove_own(c_, temp, uploads_);
        remove_private(dir);
        return in_place();
      }
    }
    try {
      place(temp, old.has_value());
    } catch (...) {
      remove_private(dir);
      throw;
    }
    remove_private(dir);
  }

 private:
  // Temporary files and private folders an earlier upload with these
  // `uploads_` could not remove (its connection failed), removed on this
  // one, by name.
  void remove_unremoved() {
    while (!uploads_.unremoved.empty()) {
      const std::string& path = uploads_.unremoved.back();
      try {
        if (path.ends_with('/')) {
          c_.command("RMD " + path.substr(0, path.size() - 1));
        } else {
          c_.command("DELE " + path);
        }
      } catch (const std::exception& e) {
        throw CommandError(transfer_error_text(e, control_));
      }
      uploads_.unremoved.pop_back();
    }
  }

  // The private folder goes once its file was renamed out of it (or removed);
  // one that keeps a file the error names stays with it.
  void remove_private(const std::string& dir) {
    if (dir.empty()) return;
    try {
      c_.command("RMD " + dir);
    } catch (const std::exception&) {
      // Removed after the temporary file it may still hold.
      if (uploads_.unremoved.size() < kUnremovedKept) uploads_.unremoved.insert(uploads_.unremoved.begin(), dir + "/");
    }
  }

  // The old file an earlier upload of this file set aside and could not
  // remove: that upload put the new file in its place, so nothing needs it
  // any more. Tried again once per upload of the file.
  void remove_aside_left() {
    auto it = uploads_.asides_left.find(remote_);
    if (it == uploads_.asides_left.end()) return;
    Reply r;
    try {
      r = c_.command("DELE " + it->second);
    } catch (const std::exception& e) {
      throw CommandError(transfer_error_text(e, control_));
    }
    if (r.code == 250 || r.code == 200) {
      uploads_.asides_left.erase(it);
      uploads_.folders[folder_].deletes_refused = false;
    }
  }

  // The file at the destination as LIST shows it; none when there is none,
  // or the server tells nothing of it (it is replaced as a plain file).
  // Asked once per upload.
  const std::optional<FtpListEntry>& destination() {
    if (!looked_) {
      old_entry_ = replaced_file();
      looked_ = true;
    }
    return old_entry_;
  }

  std::optional<FtpListEntry> replaced_file() {
    const auto& folder = uploads_.folders[folder_];
    if (folder.listed) {
      auto it = folder.kinds.find(name_);
      if (it == folder.kinds.end() || it->second == FtpEntryKind::Folder) return std::nullopt;
    }
    // A path that LIST would read as its options.
    if (name_.empty() || remote_.starts_with("-")) return std::nullopt;
    try {
      auto e = ftp_list_one(c_, remote_);
      if (e && e->kind == FtpEntryKind::Folder) return std::nullopt;
      return e;
    } catch (const std::exception& e) {
      if (c_.broken()) throw CommandError(transfer_error_text(e, control_));
      return std::nullopt;
    }
  }

  // Whether a new file may replace `old`, as far as is known before one is
  // made in the folder.
  bool may_stand_for(const FtpListEntry& old) {
    if (old.kind == FtpEntryKind::Link || old.links > 1) return false;
    const auto& made = uploads_.folders[folder_].new_file;
    if (!made) return true;
    return same_owners(*made, old) && !(other_mode(*made, old) && uploads_.chmod_refused);
  }

  // What a new file in this folder gets (owner, group, mode), learnt once
  // from an empty file of the program's own, removed at once: it holds
  // nothing, so it may be as open as the server makes it. False when the
  // folder takes no hidden name.
  bool learn_new_file() {
    auto& folder = uploads_.folders[folder_];
    if (folder.new_file_asked) return true;
    const std::string probe_name = fs::staged_name();
    const fs::LiveName held(probe_name);
    const std::string probe = join_remote(folder_, probe_name);
    DataStart start;
    try {
      over_data(c_, "STOR " + probe, control_, [](DataStream& d) { d.finish_upload(); }, &start);
    } catch (const CommandError&) {
      if (!start.refused) {
        remove_own(c_, probe, uploads_);
        throw;
      }
      folder.hidden_refused = true;
      return false;
    }
    try {
      folder.new_file = ftp_list_one(c_, probe);
    } catch (const std::exception& e) {
      if (c_.broken()) {
        remove_own(c_, probe, uploads_);
        throw CommandError(transfer_error_text(e, control_));
      }
    }
    folder.new_file_asked = true;
    remove_own(c_, probe, uploads_);
    return true;
  }

  // Whether the new file under `temp` may replace `old`: the same owner and
  // group as a new file in this folder gets (LIST of the first one), and
  // `old`'s mode given to it (SITE CHMOD) where it differs. A mode change
  // that the server answers but does not make (as the listing shows it
  // after) counts as refused.
  bool takes_over(const std::string& temp, const FtpListEntry& old) {
    auto& folder = uploads_.folders[folder_];
    if (!folder.new_file_asked) {
      try {
        folder.new_file = ftp_list_one(c_, temp);
      } catch (const std::exception&) {
        if (c_.broken()) throw;
      }
      folder.new_file_asked = true;
    }
    if (!folder.new_file) return true;
    if (!same_owners(*folder.new_file, old)) return false;
    if (!other_mode(*folder.new_file, old)) return true;
    if (uploads_.chmod_refused) return false;
    const std::uint32_t wanted = *old.mode & 07777u;
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(wanted));
    Reply r = c_.command(std::string("SITE CHMOD ") + mode + " " + temp);
    if (r.code == 200 || r.code == 250) {
      std::optional<FtpListEntry> now;
      try {
        now = ftp_list_one(c_, temp);
      } catch (const std::exception&) {
        if (c_.broken()) throw;
      }
      if (!now || !now->mode || (*now->mode & 07777u) == wanted) return true;
    }
    uploads_.chmod_refused = true;
    return false;
  }

  // The whole new content under `temp` goes over the destination;
  // `replaces` when a file is known to stand there.
  void place(const std::string& temp, bool replaces) {
    auto r = rename_at_once(c_, temp, remote_, uploads_.next_file_follows);
    if (r.outcome == Renamed::Done) return uploaded();
    if (r.outcome == Renamed::Unknown || c_.broken() || r.code < 500) {
      // The destination holds its old content or the whole new one.
      remove_own(c_, temp, uploads_);
      throw CommandError(r.error);
    }
    // Refused: over an existing file, or any rename at all.
    auto kind = replaces ? std::optional(FtpEntryKind::File) : kind_of_destination();
    if (!kind) return renames_refused(temp);
    if (*kind == FtpEntryKind::Folder) {
      remove_own(c_, temp, uploads_);
      throw CommandError(r.error);
    }
    // A folder where an old file set aside could not be removed gets no
    // more of them: the file is written in place.
    if (uploads_.folders[folder_].deletes_refused) {
      remove_own(c_, temp, uploads_);
      return in_place();
    }
    // The old file goes aside, the new one into place, then the old one
    // goes; until then one of them always stands at the destination or is
    // named in the error.
    const std::string aside = join_remote(folder_, fs::aside_name());
    auto moved = rename_entry(c_, remote_, aside);
    if (moved.outcome == Renamed::Unknown) throw UploadLeftError(both_set_aside_text(aside, temp, moved.error));
    if (moved.outcome == Renamed::Refused) {
      if (c_.broken()) {
        remove_own(c_, temp, uploads_);
        throw CommandError(moved.error);
      }
      return renames_refused(temp);
    }
    auto placed = rename_entry(c_, temp, remote_);
    if (placed.outcome == Renamed::Done) {
      // The new file stands: the old one is no longer needed.
      remove_aside(aside);
      return uploaded();
    }
    auto back = placed.outcome == Renamed::Refused && !c_.broken() ? rename_entry(c_, aside, remote_) : placed;
    if (back.outcome != Renamed::Done) throw UploadLeftError(both_set_aside_text(aside, temp, back.error));
    remove_own(c_, temp, uploads_);
    throw CommandError(old_file_kept_text(placed.error));
  }

  // Removes the old file set aside once the new one stands. One the server
  // keeps is told (the upload's note) and tried again at the next upload
  // of the file; meanwhile no other file of its folder is set aside.
  void remove_aside(const std::string& aside) {
    std::string why;
    try {
      Reply r = c_.command("DELE " + aside);
      if (r.code == 250 || r.code == 200) return;
      why = unexpected_reply(r).what();
      uploads_.folders[folder_].deletes_refused = true;
    } catch (const std::exception& e) {
      why = e.what();
    }
    uploads_.asides_left[remote_] = aside;
    uploads_.note = fs::aside_left_text(aside, why);
  }

  // The destination's kind as LIST shows it; none when it is not there.
  std::optional<FtpEntryKind> kind_of_destination() {
    auto& kinds = uploads_.folders[folder_].kinds;
    auto it = kinds.find(name_);
    if (it != kinds.end()) return it->second;
    if (name_.empty() || remote_.starts_with("-")) return std::nullopt;
    try {
      if (auto e = ftp_list_one(c_, remote_)) return e->kind;
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  // Renames are refused even to a free name: this file and the next ones
  // are written in place.
  void renames_refused(const std::string& temp) {
    uploads_.renames_refused = true;
    remove_own(c_, temp, uploads_);
    in_place();
  }

  // STOR straight to the destination, its old bytes copied aside first.
  // Once the server took the STOR, a failure or a cancel puts them back;
  // when that fails too, the text says where they are kept. A file that
  // had no old content says that it holds part of the new one.
  void in_place() {
    if (control_.cancel.load()) cancelled();
    source_.rewind();
    if (!old_.taken()) {
      const bool exists = destination().has_value();
      try {
        old_.take(c_, remote_, exists, [&] { return control_.cancel.load(); }, kTransferCancelled);
      } catch (const ClientError& e) {
        throw CommandError(transfer_error_text(e, control_));
      }
    }
    DataStart start;
    try {
      over_data(c_, "STOR " + remote_, control_, [&](DataStream& d) { send(d); }, &start);
    } catch (const CommandError& e) {
      if (start.untouched) throw;
      if (!old_.has_copy()) throw PartialWriteError(e.what(), remote_);
      old_.touch();
      put_back(e.what());
    }
    old_.drop();
    uploaded();
  }

  // Puts the old bytes back after a write in place that failed: on this
  // connection, else on a new one where the transfer can make one. A save
  // that cannot tries again on its session once its runs are over
  // (PartialWriteError); otherwise the copy stays and the text names it.
  [[noreturn]] void put_back(const std::string& cause) {
    std::string error = cause;
    if (!c_.broken()) {
      bool back = false;
      try {
        old_.put_back(c_, remote_);
        back = true;
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (back) throw CommandError(cause);
    }
    if (uploads_.reconnect) {
      bool back = false;
      try {
        auto fresh = uploads_.reconnect();
        old_.put_back(*fresh, remote_);
        fresh->quit();
        back = true;
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (back) throw CommandError(cause);
    }
    if (&old_ != &own_old_) throw PartialWriteError(cause, remote_);
    throw UploadLeftError(old_.keep(cause, error));
  }

  void uploaded() { uploads_.folders[folder_].kinds[name_] = FtpEntryKind::File; }

  void send(DataStream& data) {
    // The reads of at most 8192 bytes (each counted, the cancel flag read
    // before each) go out in writes of up to kTransferSend bytes: one TLS
    // record and one system call per 8 KiB would cost a fifth of the speed.
    std::string out;
    out.reserve(kTransferSend);
    char chunk[kTransferRead];
    for (;;) {
      std::size_t n = source_.read(chunk, sizeof chunk);
      if (n == 0) break;
      out.append(chunk, n);
      if (out.size() + kTransferRead > kTransferSend) {
        data.write(out);
        out.clear();
      }
    }
    if (!out.empty()) data.write(out);
    data.finish_upload();
  }

  Connection& c_;
  UploadSource& source_;
  const std::string& remote_;
  TransferControl& control_;
  FtpUploads& uploads_;
  KeptCopy own_old_;
  KeptCopy& old_;
  std::string folder_, name_;
  bool looked_ = false;
  std::optional<FtpListEntry> old_entry_;
  // The temporary file's name and the private folder's, kept from the
  // clean-ups of this process while the upload lives.
  fs::LiveName live_temp_, live_dir_;
};

}  // namespace

PartialWriteError::PartialWriteError(const std::string& cause, const std::string& remote)
    : UploadLeftError(partial_in_place_text(cause, remote)), cause_(cause) {}

void ftp_upload_file(Connection& c, const std::string& local, const std::string& remote, TransferControl& control,
                     FtpUploads* uploads) {
  Fd in;
  in.fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) throw_os_error(errno);
  UploadSource source(in.fd, control);
  FtpUploads own;
  Upload(c, source, remote, control, uploads ? *uploads : own, nullptr).run();
}

void ftp_upload_bytes(Connection& c, std::string_view bytes, const std::string& remote, TransferControl& control,
                      FtpUploads* uploads, KeptCopy* old) {
  UploadSource source(bytes, control);
  FtpUploads own;
  Upload(c, source, remote, control, uploads ? *uploads : own, old).run();
}

namespace {

void download_into(Connection& c, const std::string& remote, fs::StagedFile& staged, TransferControl& control,
                   std::optional<std::uint64_t> announced_size) {
  const AnnouncedSize announced{announced_size};
  const std::uint64_t limit = announced.read_limit();
  std::uint64_t got = 0;
  bool past = false;
  try {
    over_data(c, "RETR " + remote, control, [&](DataStream& data) {
      // The reads (each as large as the data connection gives at once: one
      // TLS record, or what the socket holds) fill a buffer that goes to the
      // file in writes of kTransferBuffer bytes: a write for each read cost
      // as many system calls as the reads themselves.
      std::vector<char> buf(kTransferBuffer);
      std::size_t fill = 0;
      for (;;) {
        if (control.cancel.load()) cancelled();
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size() - fill, limit - got));
        if (want == 0) {
          past = true;
          break;
        }
        std::size_t n = data.read(buf.data() + fill, want);
        if (n == 0) break;
        control.done.fetch_add(n);
        got += n;
        fill += n;
        if (fill == buf.size()) {
          staged.write(std::string_view(buf.data(), fill));
          fill = 0;
        }
      }
      staged.write(std::string_view(buf.data(), fill));
    });
  } catch (const CommandError&) {
    // The server's reply to a transfer cut short says less than the cut.
    if (!past || control.cancel.load()) throw;
  }
  if (past) announced.check(got, std::nullopt);
  if (announced.in_doubt(got)) {
    std::optional<std::uint64_t> fresh;
    try {
      fresh = size_of_reply(c.command("SIZE " + remote));
    } catch (const std::exception&) {
    }
    announced.check(got, fresh);
  }
}

}  // namespace

void ftp_download_file(Connection& c, const std::string& remote, const std::string& local,
                       TransferControl& control, std::optional<std::uint64_t> announced_size,
                       std::optional<std::uint32_t> listed_mode) {
  // The copy fills a temporary file beside the destination, renamed over it
  // once whole: until then an earlier file there stays as it was. A new
  // file gets the listed permission bits (less the umask) from the start.
  fs::StagedFile staged(local, {.create_mode = listed_mode});
  try {
    download_into(c, remote, staged, control, announced_size);
  } catch (...) {
    staged.abandon();
    throw;
  }
  staged.commit();
}

}  // namespace tarnel::ftp
