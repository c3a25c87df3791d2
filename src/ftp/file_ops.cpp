#include "ftp/file_ops.hpp"

#include <chrono>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "fs/text.hpp"
#include "ftp/listing.hpp"
#include "ftp/kept_copy.hpp"
#include "ftp/transfer_ops.hpp"
#include "transfert/records.hpp"

namespace tarnel::ftp {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Hands the data of an opened transfer to `sink` in pieces of at most
// 256 KiB until it ends or `limit` bytes came; answers whether the limit cut
// it short. The closing reply is read in every case, so the control
// connection never runs one behind.
bool pump_transfer(Connection& c, std::unique_ptr<DataStream> ds, std::uint64_t limit,
                   const std::function<void(std::string_view)>& sink) {
  std::exception_ptr error;
  bool cut = false;
  try {
    std::vector<char> buf(256 * 1024);
    std::uint64_t got = 0;
    for (;;) {
      std::uint64_t room = limit - got;
      if (room == 0) {
        cut = true;
        break;
      }
      std::size_t n = ds->read(buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(room, buf.size())));
      if (n == 0) break;
      got += n;
      sink(std::string_view(buf.data(), n));
    }
  } catch (...) {
    error = std::current_exception();
  }
  ds.reset();
  if (error && c.broken()) std::rethrow_exception(error);
  if (cut || error) {
    // The server answers a cut transfer as it likes (226, 426…).
    try {
      c.complete_transfer();
    } catch (const std::exception&) {
    }
    if (error) std::rethrow_exception(error);
    return true;
  }
  c.complete_transfer();
  return false;
}

bool read_transfer(Connection& c, std::unique_ptr<DataStream> ds, std::string& out, std::uint64_t limit) {
  return pump_transfer(c, std::move(ds), limit, [&](std::string_view piece) { out.append(piece); });
}

std::string retr_from(Connection& c, const std::string& path, std::uint64_t offset, std::uint64_t limit,
                      bool& cut) {
  if (offset != 0) c.expect("REST " + std::to_string(offset), {350});
  std::string out;
  cut = read_transfer(c, c.open_data("RETR " + path), out, limit);
  return out;
}

void stor(Connection& c, const std::string& path, const std::string& bytes) {
  auto ds = c.open_data("STOR " + path);
  std::exception_ptr error;
  try {
    if (!bytes.empty()) ds->write(bytes);
    ds->finish_upload();
  } catch (...) {
    error = std::current_exception();
  }
  ds.reset();
  if (error && c.broken()) std::rethrow_exception(error);
  if (error) {
    try {
      c.complete_transfer();
    } catch (const std::exception&) {
    }
    std::rethrow_exception(error);
  }
  c.complete_transfer();
}

bool has_name(Connection& c, const std::string& path) {
  auto [parent, name] = ftp_split_path(path);
  for (const auto& e : ftp_list_entries(c, parent)) {
    if (e.name == name) return true;
  }
  return false;
}

bool exists(FtpSession& s, const std::string& path) {
  return with_ftp_connection(s, [&](Connection& c) { return has_name(c, path); });
}

void remember(FtpSession& s, const std::string& path, std::uint64_t mtime, std::uint64_t size) {
  if (mtime == 0) {
    s.seen.erase(path);
  } else {
    s.seen[path] = {mtime, size};
  }
}

// The time a guarded write compares. A connection that died since the last
// command (the server's idle time-out, common while a file is being edited)
// tells nothing about the file: it would let the write overwrite a change
// unseen. Such a connection is probed and, when dead, replaced once and the
// time asked again; a failed reconnection is the error. Any other failure is
// an unknown time.
std::uint64_t guard_mtime(FtpSession& s, const std::string& path) {
  detail::connect_if_needed(s);
  try {
    // A server closing the connection answers 421 first.
    Reply r = s.connection->command("MDTM " + path);
    if (!s.connection->broken()) return mtime_of_reply(r);
  } catch (const std::exception&) {
  }
  if (detail::alive_or_reconnect(s)) return 0;
  return ftp_mtime(s, path);
}

// Replaces the file at `path` with `bytes` by the steps of an upload
// (ftp_upload_bytes: a temporary file renamed over it, or written in place
// where that cannot be), run as every step here: after a failure, one
// reconnection and one run more. A run that left the old file and the new
// one both under other names is not run again: its text names them. A file
// written in place gets its old bytes back after the last failed run, on a
// new connection when need be; when that fails, the text says where they
// are kept. A file that had none and holds part of the new content says so.
// The folder is never listed (leftover_sweep.hpp). Answers what the save
// leaves to tell (an old file set aside that stays), or nothing.
std::string replace_file(FtpSession& s, const std::string& path, const std::string& bytes) {
  if (!s.saves) {
    s.saves = std::make_shared<FtpUploads>();
    s.saves->list_folders = false;
  }
  auto& uploads = *s.saves;
  uploads.forget_entries();
  TransferControl control;  // a save is not cancelled
  KeptCopy old;
  bool partial = false;
  std::optional<std::string> left;
  std::optional<std::string> failed;
  try {
    with_ftp_connection(s, [&](Connection& c) {
      try {
        ftp_upload_bytes(c, bytes, path, control, &uploads, &old);
      } catch (const PartialWriteError& e) {
        partial = true;
        throw CommandError(e.cause());
      } catch (const UploadLeftError& e) {
        left = e.what();
      }
    });
  } catch (const std::exception& e) {
    failed = e.what();
  }
  // A connection that failed in the last steps (the removal of the old file
  // set aside) is dropped: the next query connects anew instead of failing.
  if (s.connection && s.connection->broken()) s.connection.reset();
  if (failed) {
    if (old.touched() && old.has_copy()) {
      std::string error;
      try {
        with_ftp_connection(s, [&](Connection& c) { old.put_back(c, path); });
      } catch (const std::exception& e) {
        error = e.what();
      }
      if (!old.has_copy()) throw CommandError(*failed);
      throw CommandError(old.keep(*failed, error));
    }
    if (partial) throw CommandError(partial_in_place_text(*failed, path));
    throw CommandError(*failed);
  }
  if (left) throw CommandError(*left);
  return uploads.note;
}

}  // namespace

std::string ftp_retr_limited(Connection& c, const std::string& path, std::uint64_t limit, bool& cut) {
  return retr_from(c, path, 0, limit, cut);
}

std::pair<std::string, std::string> ftp_split_path(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return {".", path};
  if (slash == 0) return {"/", path.substr(1)};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

std::optional<std::uint64_t> size_of_reply(const Reply& r) {
  if (r.code != 213) return std::nullopt;
  const std::string& t = r.text;
  std::size_t end = t.size();
  while (end > 0 && is_space(t[end - 1])) --end;
  std::size_t start = end;
  while (start > 0 && is_digit(t[start - 1])) --start;
  if (start == end || (start > 0 && !is_space(t[start - 1]))) return std::nullopt;
  if (end - start > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::uint64_t mtime_of_reply(const Reply& r) {
  if (r.code != 213) return 0;
  const std::string& t = r.text;
  for (std::size_t i = 0; i + 14 <= t.size(); ++i) {
    if (i > 0 && !is_space(t[i - 1])) continue;
    std::size_t j = i;
    while (j < t.size() && is_digit(t[j])) ++j;
    if (j - i != 14) continue;
    // Fractions of a second (".123") may follow; they are not read.
    std::size_t end = j;
    if (end + 1 < t.size() && t[end] == '.' && is_digit(t[end + 1])) {
      for (++end; end < t.size() && is_digit(t[end]);) ++end;
    }
    if (end < t.size() && !is_space(t[end])) continue;
    auto num = [&](std::size_t at, std::size_t len) {
      int v = 0;
      for (std::size_t k = at; k < at + len; ++k) v = v * 10 + (t[k] - '0');
      return v;
    };
    using namespace std::chrono;
    year_month_day date{year(num(i, 4)), month(static_cast<unsigned>(num(i + 4, 2))),
                        day(static_cast<unsigned>(num(i + 6, 2)))};
    int h = num(i + 8, 2), m = num(i + 10, 2), sec = num(i + 12, 2);
    if (!date.ok() || h >= 24 || m >= 60 || sec >= 60) return 0;
    auto secs = sys_days(date).time_since_epoch() + hours(h) + minutes(m) + seconds(sec);
    // A time before 1970 cannot be told from "no time" by the callers: none.
    if (secs.count() <= 0) return 0;
    return static_cast<std::uint64_t>(duration_cast<seconds>(secs).count()) * 1000;
  }
  return 0;
}

std::optional<std::uint64_t> ftp_size(FtpSession& s, const std::string& path) {
  return with_ftp_connection_once(s, [&](Connection& c) -> std::optional<std::uint64_t> {
    try {
      return size_of_reply(c.command("SIZE " + path));
    } catch (const std::exception&) {
      return std::nullopt;
    }
  });
}

std::uint64_t ftp_mtime(FtpSession& s, const std::string& path) {
  return with_ftp_connection_once(s, [&](Connection& c) -> std::uint64_t {
    try {
      return mtime_of_reply(c.command("MDTM " + path));
    } catch (const std::exception&) {
      return 0;
    }
  });
}

std::string ftp_read_range(FtpSession& s, const std::string& path, std::uint64_t offset, std::uint64_t limit) {
  bool cut = false;
  auto bytes = with_ftp_connection(s, [&](Connection& c) { return retr_from(c, path, offset, limit, cut); });
  if (cut && !s.connection->noop()) s.connection.reset();
  return bytes;
}

namespace {

// Holds what a whole read got to the size SIZE announced before it: a server
// that sends part of the file and then says the transfer went well, or more
// than it announced, gives an error, not a file cut short.
void check_whole(FtpSession& s, const std::string& path, const AnnouncedSize& announced, std::uint64_t got) {
  if (announced.in_doubt(got)) announced.check(got, ftp_size(s, path));
}

}  // namespace

fs::FileContent ftp_read(FtpSession& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  auto size = ftp_size(s, path);
  if (size && *size > fs::kEditorLimit) throw CommandError(fs::too_big_marker(*size));
  auto bytes = ftp_read_range(s, path, 0, fs::kEditorLimit + 1);
  if (bytes.size() <= fs::kEditorLimit) check_whole(s, path, AnnouncedSize{size}, bytes.size());
  auto mtime = ftp_mtime(s, path);
  auto read = bytes.size();
  auto content = fs::decode_text(std::move(bytes), mtime);
  remember(s, path, mtime, read);
  return content;
}

std::string ftp_read_bytes(FtpSession& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  auto size = ftp_size(s, path);
  if (size && *size > fs::kPreviewLimit) throw CommandError(fs::kPreviewTooBigText);
  auto bytes = ftp_read_range(s, path, 0, fs::kPreviewLimit + 1);
  if (bytes.size() > fs::kPreviewLimit) throw CommandError(fs::kPreviewTooBigText);
  check_whole(s, path, AnnouncedSize{size}, bytes.size());
  return bytes;
}

fs::FilePart ftp_read_part(FtpSession& s, const std::string& path, bool fin) {
  std::lock_guard lock(s.mutex);
  auto size = ftp_size(s, path);
  if (fin && !size) throw CommandError(kNoSizeTailText);
  std::uint64_t start = fin && *size >= fs::kExtractWindow ? *size - fs::kExtractWindow : 0;
  auto bytes = ftp_read_range(s, path, start, fs::kExtractWindow);
  bool partial = size ? bytes.size() < *size : bytes.size() == fs::kExtractWindow;
  if (partial) fs::cut_to_lines(bytes, fin);
  return fs::decode_part(std::move(bytes), size, fin);
}

std::uint64_t ftp_write(FtpSession& s, const std::string& path, const std::string& bytes,
                        std::optional<std::uint64_t> expected, std::string* note) {
  std::lock_guard lock(s.mutex);
  if (expected) {
    auto now = guard_mtime(s, path);
    if (now != 0 && now != *expected) throw CommandError(kConflictText);
    auto it = s.seen.find(path);
    if (now != 0 && it != s.seen.end() && it->second.first == now) {
      auto size = ftp_size(s, path);
      if (size && *size != it->second.second) throw CommandError(kConflictText);
    }
  }
  auto told = replace_file(s, path, bytes);
  if (note) *note = std::move(told);
  auto mtime = ftp_mtime(s, path);
  remember(s, path, mtime, bytes.size());
  return mtime;
}

void ftp_create_file(FtpSession& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  if (exists(s, path)) throw CommandError(kNameTakenText);
  with_ftp_connection(s, [&](Connection& c) { stor(c, path, ""); });
}

void ftp_create_dir(FtpSession& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  with_ftp_connection(s, [&](Connection& c) { c.expect("MKD " + path, {257, 200}); });
}

void ftp_rename(FtpSession& s, const std::string& from, const std::string& to) {
  std::lock_guard lock(s.mutex);
  if (exists(s, to)) throw CommandError(kNameTakenText);
  with_ftp_connection(s, [&](Connection& c) {
    c.expect("RNFR " + from, {350});
    c.expect("RNTO " + to, {250, 200});
  });
  s.seen.erase(from);
  s.seen.erase(to);
}

void ftp_delete(FtpSession& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  auto [parent, name] = ftp_split_path(path);
  TreeWalk walk;
  auto entries = with_ftp_connection(s, [&](Connection& c) {
    walk = TreeWalk();
    walk.start(c, parent);
    return walk.list(c, parent);
  });
  const FtpListEntry* found = nullptr;
  for (const auto& e : entries) {
    if (e.name == name) {
      found = &e;
      break;
    }
  }
  if (!found) throw CommandError(kNotFoundText);
  auto command = [&](const std::string& line) {
    return with_ftp_connection(s, [&](Connection& c) { return c.command(line); });
  };
  auto done = [](const Reply& r) { return r.code == 250 || r.code == 200; };
  auto dele = [&](const std::string& p) {
    with_ftp_connection(s, [&](Connection& c) { c.expect("DELE " + p, {250, 200}); });
    s.seen.erase(p);
  };
  // A link goes as a link: DELE, else RMD for servers that want it for a
  // link to a folder. What it points to is never listed.
  auto remove_link = [&](const std::string& p) {
    if (done(command("DELE " + p))) return;
    with_ftp_connection(s, [&](Connection& c) { c.expect("RMD " + p, {250, 200}); });
  };
  // A folder is offered DELE first: a link that the listing shows as a
  // folder goes with it, while servers refuse DELE of a real folder. Only a
  // refused folder is entered.
  auto removed_whole = [&](const std::string& p) { return done(command("DELE " + p)); };

  if (walk.is_link(*found)) {
    remove_link(path);
    return;
  }
  if (found->kind != FtpEntryKind::Folder) {
    dele(path);
    return;
  }
  if (removed_whole(path)) return;
  walk.remember(*found);
  std::vector<std::pair<std::string, std::size_t>> stack{{path, 0}};
  std::vector<std::string> seen;
  while (!stack.empty()) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    auto inside = with_ftp_connection(s, [&](Connection& c) { return walk.list(c, folder); });
    // Files and links first, in the listing's order, then the folders.
    for (const auto& e : inside) {
      if (e.name == "." || e.name == "..") continue;
      auto child = join_remote(folder, e.name);
      if (e.kind == FtpEntryKind::Link) {
        remove_link(child);
      } else if (e.kind != FtpEntryKind::Folder) {
        dele(child);
      }
    }
    for (const auto& e : inside) {
      if (e.name == "." || e.name == ".." || e.kind != FtpEntryKind::Folder) continue;
      auto child = join_remote(folder, e.name);
      // A folder entered before may make a later one a link.
      if (walk.is_link(e)) {
        remove_link(child);
        continue;
      }
      if (removed_whole(child)) continue;
      walk.enter(e, depth);
      stack.emplace_back(child, depth + 1);
    }
    seen.push_back(std::move(folder));
  }
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
    with_ftp_connection(s, [&](Connection& c) { c.expect("RMD " + *it, {250, 200}); });
  }
}

std::string ftp_fetch_bytes(FtpSession& s, const std::string& path) {
  std::lock_guard lock(s.mutex);
  const AnnouncedSize announced{ftp_size(s, path)};
  if (announced.size && *announced.size > fs::kPreviewLimit) throw CommandError(fs::kPreviewTooBigText);
  auto bytes = ftp_read_range(s, path, 0, std::min<std::uint64_t>(announced.read_limit(), fs::kPreviewLimit + 1));
  if (bytes.size() > fs::kPreviewLimit) throw CommandError(fs::kPreviewTooBigText);
  check_whole(s, path, announced, bytes.size());
  return bytes;
}

void ftp_fetch_into(FtpSession& s, const std::string& path, const std::function<void()>& begin,
                    const std::function<void(std::string_view)>& write) {
  std::lock_guard lock(s.mutex);
  const AnnouncedSize announced{ftp_size(s, path)};
  std::uint64_t got = 0;
  bool cut = false;
  with_ftp_connection(s, [&](Connection& c) {
    auto ds = c.open_data("RETR " + path);
    try {
      got = 0;
      begin();
    } catch (...) {
      ds.reset();
      try {
        c.complete_transfer();
      } catch (const std::exception&) {
      }
      throw;
    }
    cut = pump_transfer(c, std::move(ds), announced.read_limit(), [&](std::string_view piece) {
      got += piece.size();
      write(piece);
    });
  });
  if (cut) {
    // Stopped past the announced size: the connection is in doubt.
    if (!s.connection->noop()) s.connection.reset();
    announced.check(got, std::nullopt);
  }
  check_whole(s, path, announced, got);
}

std::string ftp_root(FtpSession& s, const std::string& start) {
  if (!start.empty()) return start;
  std::lock_guard lock(s.mutex);
  return with_ftp_connection(s, [&](Connection& c) {
    Reply r = c.expect("PWD", {257});
    auto first = r.text.find('"');
    auto last = r.text.rfind('"');
    if (first == std::string::npos || last == first) throw unexpected_reply(r);
    return r.text.substr(first + 1, last - first - 1);
  });
}

void ftp_close(FtpSession& s) {
  std::lock_guard lock(s.mutex);
  auto c = std::move(s.connection);
  if (c) c->quit();
}

}  // namespace tarnel::ftp
