// Uploads over SFTP, the steps of one replacement: a temporary file filled
// beside the file it replaces and renamed over it, or the file written in
// place where the server leaves no other way. Its bytes go out in
// upload_sending.cpp; the renames answered while the next file goes out and
// what a dropped connection leaves in doubt are settled in
// upload_settle.cpp; what is learnt of each folder is in upload_folders.cpp.
#include "sftp/upload_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "sftp/folder_sweep.hpp"
#include "sftp/kept_copy.hpp"
#include "sftp/other_names.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel::sftp {

namespace {

using UploadLink = const std::shared_ptr<SftpLink>&;
using Pending = std::shared_ptr<SftpClient::Pending>;

// Links followed from an upload's destination to the file it replaces.
constexpr int kMaxLinks = 32;

// A rename: "posix-rename@openssh.com", which replaces the destination in
// one step, or the plain one, which never replaces a file.
Pending send_rename(SftpClient& c, const std::string& from, const std::string& to, bool posix) {
  std::string body;
  if (posix) put_str(body, "posix-rename@openssh.com");
  put_str(body, from);
  put_str(body, to);
  return c.send(posix ? FXP_EXTENDED : FXP_RENAME, body);
}

// Waits for a request's status: nothing when it is OK, the server's text
// when it refuses; a failed connection is thrown.
std::optional<std::string> refusal_of(SftpClient& c, const Pending& p) {
  try {
    SftpClient::expect_ok(c.wait(p));
    return std::nullopt;
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
    return std::string(e.what());
  }
}


// The folder part of a remote path with its final "/" ("" for a bare name).
std::string remote_folder(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// A new temporary name of an upload, and a new name for an old file set
// aside, in the folder of `path`.
std::string staged_beside(const std::string& path) { return remote_folder(path) + fs::staged_name(); }
std::string aside_beside(const std::string& path) { return remote_folder(path) + fs::aside_name(); }

// The file an upload replaces: its destination, or the file that the
// destination's chain of links names, and what the server says of it.
struct Replaced {
  std::string path;
  bool exists = false;
  bool regular = false;
  std::optional<std::uint32_t> bits, uid, gid;  // of a regular file
  std::optional<std::uint32_t> atime, mtime;
  bool unresolved = false;  // links that could not be followed: written through them
};

Replaced replaced_of(SftpClient& c, const std::string& remote, const SftpClient::Reply& answer) {
  Replaced r;
  r.path = remote;
  if (answer.type != FXP_ATTRS) return r;  // nothing there (or nothing the server shows)
  Attrs a = SftpClient::expect_attrs(answer);
  for (int hop = 0; a.is_link(); ++hop) {
    std::string target;
    try {
      if (hop == kMaxLinks) throw SftpError("Too many links", static_cast<int>(FX_FAILURE));
      target = c.readlink(r.path);
    } catch (const SftpError& e) {
      if (e.status < 0) throw;
      r.path = remote;
      r.exists = r.unresolved = true;
      return r;
    }
    if (target.empty()) {
      r.path = remote;
      r.exists = r.unresolved = true;
      return r;
    }
    r.path = target.front() == '/' ? target : remote_folder(r.path) + target;
    try {
      a = c.lstat(r.path);
    } catch (const SftpError& e) {
      if (e.status < 0) throw;
      return r;  // a link to nothing yet: its target is made
    }
  }
  r.exists = true;
  r.regular = a.is_regular();
  if (r.regular) {
    r.bits = *a.permissions & 07777u;
    r.uid = a.uid;
    r.gid = a.gid;
    r.atime = a.atime;
    r.mtime = a.mtime;
  }
  return r;
}


// A change of an open file's permission bits and the check that it took:
// an FSETSTAT, then an FSTAT of the same handle, sent together. A server
// may refuse the change, or answer OK and keep bits of its own.
class BitsCheck {
 public:
  void send(SftpClient& c, const std::string& handle, std::uint32_t mode) {
    mode_ = mode;
    std::string body = path_body(handle);
    put_u32(body, 0x4);  // permissions
    put_u32(body, mode);
    set_ = c.send(FXP_FSETSTAT, body);
    stat_ = c.send(FXP_FSTAT, path_body(handle));
  }
  bool sent() const { return set_ != nullptr; }
  // Nothing when the file has the bits (or none were sent); else why not.
  // A failed connection is thrown.
  std::optional<std::string> outcome(SftpClient& c) {
    if (!set_) return std::nullopt;
    auto set = std::move(set_);
    auto st = std::move(stat_);
    std::optional<std::string> no;
    try {
      no = refusal_of(c, set);
    } catch (...) {
      c.abandon(st);
      throw;
    }
    Attrs a;
    try {
      a = SftpClient::expect_attrs(c.wait(st));
    } catch (const SftpError& e) {
      if (e.status < 0) throw;
      return no ? *no : std::string(e.what());
    }
    if (no) return no;
    if (!a.permissions || (*a.permissions & 07777u) != mode_) {
      return status_word(FX_FAILURE) + ": the server did not keep the permission bits";
    }
    return std::nullopt;
  }
  void abandon(SftpClient& c) {
    if (set_) c.abandon(set_);
    if (stat_) c.abandon(stat_);
    set_.reset();
    stat_.reset();
  }

 private:
  Pending set_, stat_;
  std::uint32_t mode_ = 0;
};

// What one upload works with.
struct Upload {
  SftpClient& c;
  UploadSource& source;
  std::string remote;  // the destination the transfer names
  TransferControl& control;
  UploadCount count;
  StagedUploads& chain;
  bool deferrable;  // the chain belongs to a transfer that collects its renames later
  Replaced dest;
  std::string temp;  // the temporary file, while there is one
  std::string handle;
  std::optional<std::uint64_t> server_now;  // the server's time, from the temporary file
  std::optional<std::uint32_t> created;     // the bits the temporary file was made with
  // Whether the replaced file has other names, asked beside the first
  // requests.
  OtherNames names;
  // The temporary file's name, kept from the clean-ups of this process.
  fs::LiveName live_temp;

  UploadFolders& folders() { return *chain.folders_; }

  // A folder of the probe of other names that a dropped connection left is
  // removed at the end of the chain, on a live connection.
  ~Upload() {
    names.abandon();
    if (!names.left().empty()) chain.leftovers_.push_back({names.left(), "", "", "", true});
  }

  // Drops the temporary file (its handle closed without waiting).
  void drop_temp() {
    if (temp.empty()) return;
    c.close_nowait(handle);
    remove_staged(c, temp, chain);
    temp.clear();
    handle.clear();
  }

  // Opens a temporary file beside `path`, made 0600 by the OPEN itself (the
  // replaced file's bits are not known yet); none when the server refuses
  // it. Its attributes are asked right behind the OPEN, in the same round
  // trip: the bits the server gave it, the owner and group it gives new files
  // there, and the server's time. An empty file made without
  // bits tells those the server gives new files (for a file that did not
  // exist), until known; it goes at once.
  void open_temp(const std::string& path) {
    const std::string name = staged_beside(path);
    const std::string folder = remote_folder(name);
    live_temp = fs::LiveName(name.substr(folder.size()));
    constexpr std::uint32_t kNew = FXF_WRITE | FXF_CREAT | FXF_EXCL;
    auto opened = c.send(FXP_OPEN, open_body(name, kNew, 0600u));
    Pending made, plain, plain_made;
    std::string plain_name;
    auto abandon_all = [&] {
      for (auto* p : {&made, &plain, &plain_made}) {
        if (*p) c.abandon(*p);
      }
    };
    try {
      made = c.send(FXP_LSTAT, path_body(name));
      if (!folders().new_mode(folder)) {
        plain_name = staged_beside(path);
        plain = c.send(FXP_OPEN, open_body(plain_name, kNew));
        plain_made = c.send(FXP_LSTAT, path_body(plain_name));
      }
      handle = SftpClient::expect_handle(c.wait(opened));
      temp = name;
    } catch (const SftpError& e) {
      if (e.status < 0) {
        abandon_all();
        // Made or not, the files go at the end, on a live connection.
        chain.leftovers_.push_back({name, "", "", ""});
        if (!plain_name.empty()) chain.leftovers_.push_back({plain_name, "", "", ""});
        throw;
      }
      // The temporary file is refused; the empty file made without bits
      // may have been made all the same (a server that refuses the bits of
      // an OPEN): it goes.
      if (made) c.abandon(made);
      if (plain_made) c.abandon(plain_made);
      if (plain) drop_made(plain, plain_name);
      live_temp.release();
      return;
    }
    created.reset();
    try {
      auto a = SftpClient::expect_attrs(c.wait(made));
      if (a.permissions) created = *a.permissions & 07777u;
      if (a.uid && a.gid && !folders().owner(folder)) folders().set_owner(folder, {*a.uid, *a.gid});
      if (a.mtime) server_now = *a.mtime;
    } catch (const SftpError& e) {
      if (e.status < 0) {
        abandon_all();
        throw;
      }
    }
    if (!plain) return;
    std::string plain_handle;
    try {
      plain_handle = SftpClient::expect_handle(c.wait(plain));
    } catch (const SftpError& e) {
      c.abandon(plain_made);
      if (e.status < 0) chain.leftovers_.push_back({plain_name, "", "", ""});
      if (e.status < 0) throw;
      return;
    }
    try {
      auto a = SftpClient::expect_attrs(c.wait(plain_made));
      if (a.permissions) folders().set_new_mode(folder, *a.permissions & 07777u);
    } catch (const SftpError& e) {
      if (e.status < 0) chain.leftovers_.push_back({plain_name, "", "", ""});
      if (e.status < 0) throw;
    }
    c.close_nowait(plain_handle);
    c.abandon(c.send(FXP_REMOVE, path_body(plain_name)));
  }

  // Removes a file of ours that `opening` may have made: its handle closed
  // and the removal sent, neither answer waited for. A failed connection
  // leaves it to the end of the chain.
  void drop_made(const Pending& opening, const std::string& path) {
    try {
      c.close_nowait(SftpClient::expect_handle(c.wait(opening)));
    } catch (const SftpError& e) {
      if (e.status >= 0) return;  // not made
      chain.leftovers_.push_back({path, "", "", ""});
      throw;
    }
    c.abandon(c.send(FXP_REMOVE, path_body(path)));
  }

  // Whether the temporary file was made with bits that `limit` does not
  // allow (a server that ignores the bits of an OPEN), or bits not known.
  bool made_wide(std::uint32_t limit) const { return !created || (*created & 0777u & ~limit) != 0; }

  // The file written in place: where the temporary file goes, or the
  // destination itself.
  std::string in_place_path() const { return dest.unresolved ? remote : dest.path; }

  // Whether the file replaced has other names: as the probe sent with the
  // first requests tells, else as its folder's listing does.
  bool linked_dest() {
    const std::string folder = remote_folder(dest.path);
    const std::string name = dest.path.substr(folder.size());
    std::optional<bool> known;
    if (names.path() == dest.path) known = names.answer();
    if (!known) return other_names_listed(c, folder, name);
    if (!*known) return false;
    // A folder of the probe that a cut left beside the file holds one more
    // name of it, not one of the user's: the folder's clean-up (started by
    // the first upload into it) removes such folders; once it has, the
    // file is asked again.
    if (folders().wait_sweep(folder, !chain.wait_sweeps_) == 0) return true;
    OtherNames again;
    again.ask(c, dest.path);
    again.list();
    if (auto now = again.answer()) return *now;
    return other_names_listed(c, folder, name);
  }

  // Gives the temporary file the owner and group of the file it replaces,
  // when the server gives new files others. A refusal drops the temporary
  // file: the file is then written in place and keeps its owner.
  void carry_owner(const std::string& folder) {
    if (temp.empty() || !dest.uid || !dest.gid) return;
    auto ours = folders().owner(folder);
    if (!ours) {
      // A server that does not tell is asked to give the owner all the same.
      try {
        auto a = c.fstat(handle);
        if (a.uid && a.gid) {
          ours = UploadFolders::Owner{*a.uid, *a.gid};
          folders().set_owner(folder, *ours);
        }
      } catch (const SftpError& e) {
        if (e.status < 0) throw;
      }
    }
    if (ours && *ours == UploadFolders::Owner{*dest.uid, *dest.gid}) return;
    std::string body = path_body(handle);
    put_u32(body, 0x2);  // owner and group
    put_u32(body, *dest.uid);
    put_u32(body, *dest.gid);
    if (refusal_of(c, c.send(FXP_FSETSTAT, body))) drop_temp();
  }

  // The file filled under its temporary name, then renamed over the
  // destination. False when the server refused the rename in a way that
  // leaves the file to be written in place (the temporary file is gone).
  bool staged(std::string& why) {
    // The bits the new file ends with: the replaced file's, or for a new
    // file those the server gives new files in this folder. The temporary
    // file was made 0600; it gets them before any byte, though writable by
    // its owner while it fills (a server might refuse writes otherwise), and
    // bits without that once every byte went out.
    std::optional<std::uint32_t> wanted = dest.exists ? dest.bits : folders().new_mode(remote_folder(temp));
    const bool read_only = wanted && !(*wanted & 0200u);
    BitsCheck first, last;
    if (wanted && (made_wide(*wanted | 0200u) || !source.can_rewind())) {
      // A server that made the file wider than the old one (it ignores the
      // bits of an OPEN): nothing is written until they are narrowed. A
      // source that cannot start again learns it before its first byte too.
      first.send(c, handle, *wanted | 0200u);
      if (auto no = first.outcome(c)) {
        drop_temp();
        why = *no;
        return false;
      }
    }
    try {
      send_file(
          c, source, temp, handle, control, count,
          [&] {
            if (wanted && !first.sent()) first.send(c, handle, *wanted | 0200u);
          },
          [&] {
            if (read_only) last.send(c, handle, *wanted);
          });
    } catch (...) {
      first.abandon(c);
      last.abandon(c);
      handle.clear();
      remove_staged(c, temp, chain);
      temp.clear();
      throw;
    }
    std::optional<std::string> bits_not_kept;
    for (auto* check : {&first, &last}) {
      try {
        if (!bits_not_kept) bits_not_kept = check->outcome(c);
      } catch (const SftpError&) {
        chain.leftovers_.push_back({temp, "", "", ""});
        throw;
      }
    }
    if (bits_not_kept) {
      // Bits refused or not kept: the file is written in place, where it
      // keeps its own, as it does when its owner is refused.
      handle.clear();
      remove_staged(c, temp, chain);
      temp.clear();
      why = *bits_not_kept;
      return false;
    }
    handle.clear();
    // A file of several names keeps them: it is written in place, from the
    // first byte again (a source that cannot start again learnt it before
    // its first byte).
    if (dest.regular && source.can_rewind() && linked_dest()) {
      remove_staged(c, temp, chain);
      temp.clear();
      return false;
    }
    const bool posix = c.has_posix_rename();
    // Without a rename that replaces, the old file is moved aside first.
    if (!posix && dest.exists && dest.regular) return aside_rename(why);
    const bool wait_now = !deferrable || !chain.renames_known_ ||
                          (chain.partial_ && chain.partial_->destination == remote);
    if (!wait_now) {
      // Sent without waiting: the next file's OPEN, or the end of the
      // transfer, collects its answer.
      chain.client_ = c.shared_from_this();
      chain.temp_ = temp;
      chain.destination_ = dest.path;
      chain.asked_ = remote;
      try {
        chain.rename_ = send_rename(c, temp, dest.path, posix);
      } catch (...) {
        chain.client_.reset();
        chain.leftovers_.push_back({temp, dest.path, "", remote});
        throw;
      }
      return true;
    }
    std::optional<std::string> no;
    try {
      no = refusal_of(c, send_rename(c, temp, dest.path, posix));
    } catch (...) {
      chain.leftovers_.push_back({temp, dest.path, "", remote});
      throw;
    }
    if (!no) {
      chain.renames_known_ = true;
      whole();
      return true;
    }
    remove_staged(c, temp, chain);
    // A folder or another kind of file is never replaced by a file.
    if (dest.exists && !dest.regular) throw CommandError(*no);
    folders().refuse_renames(remote_folder(dest.path));
    why = *no;
    return false;
  }

  // The rename of a server whose renames never replace a file: the old file
  // goes to a name of ours, the new one takes its name, then the old one
  // goes. A refused second rename puts the old file back.
  bool aside_rename(std::string& why) {
    const std::string aside = aside_beside(dest.path);
    auto in_doubt = [&] { chain.leftovers_.push_back({temp, dest.path, aside, remote}); };
    std::optional<std::string> first, second;
    Pending moved = send_rename(c, dest.path, aside, false);
    Pending placed;
    try {
      placed = send_rename(c, temp, dest.path, false);
      first = refusal_of(c, moved);
    } catch (...) {
      if (placed) c.abandon(placed);
      in_doubt();
      throw;
    }
    try {
      second = refusal_of(c, placed);
    } catch (...) {
      in_doubt();
      throw;
    }
    if (!second) {
      chain.renames_known_ = true;
      whole();
      if (!first) remove_aside(aside);
      return true;
    }
    if (first) {
      // Nothing moved: the server refuses renames here.
      remove_staged(c, temp, chain);
      folders().refuse_renames(remote_folder(dest.path));
      why = *second;
      return false;
    }
    std::optional<std::string> back;
    try {
      back = refusal_of(c, send_rename(c, aside, dest.path, false));
    } catch (...) {
      in_doubt();
      throw;
    }
    if (back) {
      // The file's name is left empty: the old bytes are written there
      // anew, with the old file's bits, owner and times.
      try {
        copy_into_new_file(c, aside, dest.path, FileLook{dest.bits, dest.uid, dest.gid, dest.atime, dest.mtime});
      } catch (const std::exception& e) {
        if (!refused(e)) {
          in_doubt();
          throw;
        }
        // Both stay under names of ours, which the error gives (the new one
        // until a clean-up a day later; the set-aside one is never removed).
        chain.kept_ = true;
        chain.failure_ = fs::both_set_aside_text(aside, temp, *second);
        throw CommandError(*chain.failure_);
      }
      remove_staged(c, temp, chain);
      const std::string text = fs::old_file_kept_text(*second);
      auto left = remove_aside(aside);
      throw CommandError(left ? text + " " + *left : text);
    }
    remove_staged(c, temp, chain);
    throw CommandError(fs::old_file_kept_text(*second));
  }

  // Removes an old file set aside once its content is in place again, or
  // the new one took its name. One that the server keeps is told (the
  // chain's notes; the text is answered too), never left silently.
  std::optional<std::string> remove_aside(const std::string& aside) {
    std::optional<std::string> no;
    try {
      no = refusal_of(c, c.send(FXP_REMOVE, path_body(aside)));
    } catch (const std::exception&) {
      chain.leftovers_.push_back({aside, "", "", ""});
      return std::nullopt;
    }
    if (!no) return std::nullopt;
    auto text = fs::aside_left_text(aside, *no);
    chain.notes_.push_back(text);
    return text;
  }

  // The file written in place. A failure or a cancel once the file was
  // opened says that it holds part of the new content; a file this copy
  // made is removed instead.
  void in_place() {
    // A copy cancelled before it starts empties nothing.
    check_cancel(control);
    const std::string path = in_place_path();
    std::string h;
    bool created = false;
    if (!dest.exists) {
      try {
        h = c.open(path, FXF_WRITE | FXF_CREAT | FXF_EXCL);
        created = true;
      } catch (const SftpError&) {
        // A file that appeared meanwhile is not emptied without a copy.
        throw;
      }
    }
    std::shared_ptr<KeptCopy> old;
    if (!created) {
      old = kept_copy(path);
      h = c.open(path, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
    }
    try {
      send_file(c, source, path, h, control, count);
    } catch (const std::exception& e) {
      const std::string cause = control.cancel.load() ? std::string(kTransferCancelled) : std::string(e.what());
      if (created) {
        bool removed = false;
        try {
          c.remove(path);
          removed = true;
        } catch (const SftpError&) {
        }
        if (removed) throw CommandError(cause);
      }
      if (old) put_old_back(path, cause);
      chain.partial_ = StagedUploads::Partial{remote, path, fs::partial_in_place_text(cause, path), cause};
      throw CommandError(chain.partial_->text);
    }
    if (old) {
      chain.kept_copy_.reset();
      old->drop(c);
    }
    whole();
  }

  // The old bytes of `path`, copied aside before it is emptied; the copy an
  // earlier run took when there is one (the file may hold part of the new
  // bytes since). None for what is not a regular file.
  std::shared_ptr<KeptCopy> kept_copy(const std::string& path) {
    if (chain.kept_copy_ && chain.kept_copy_->written == path) return chain.kept_copy_->bytes;
    if (!dest.regular) return nullptr;
    auto old = KeptCopy::take(c, path);
    chain.kept_copy_ = StagedUploads::KeptCopyOf{path, old, dest.atime, dest.mtime};
    return old;
  }

  // After a failure or a cancel: the old bytes go back, and `cause` is
  // thrown as for a file left as it was. When they cannot go back, the
  // copy stays and the error says where.
  [[noreturn]] void put_old_back(const std::string& path, const std::string& cause) {
    auto& copy = *chain.kept_copy_;
    try {
      copy.bytes->put_back(c, path, copy.atime, copy.mtime);
    } catch (const std::exception& back) {
      // A later run (after a reconnection) or the end of the transfer tries
      // again.
      const std::string text = fs::old_content_kept_text(cause, back.what(), copy.bytes->keep());
      chain.partial_ = StagedUploads::Partial{remote, path, text, cause};
      throw CommandError(text);
    }
    chain.kept_copy_.reset();
    if (chain.partial_ && chain.partial_->destination == remote) chain.partial_.reset();
    throw CommandError(cause);
  }

  // The destination holds the whole new content.
  void whole() {
    if (chain.partial_ && chain.partial_->destination == remote) chain.partial_.reset();
  }

  // A replacement of this destination that a dropped connection left in
  // doubt, finished or undone on this connection before the file goes out
  // again. True when the new content already has the destination's name.
  bool settle_earlier();
};

bool Upload::settle_earlier() {
  auto& list = chain.leftovers_;
  // An extra name that a dropped run left would count as another name of
  // the file: it goes first.
  for (auto it = list.begin(); it != list.end();) {
    if (!it->probe_folder) {
      ++it;
      continue;
    }
    remove_probe_folder(c, it->temp);
    it = list.erase(it);
  }
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->destination.empty() || it->asked != remote) continue;
    auto left = *it;
    list.erase(it);
    std::string text;
    Settled out;
    try {
      out = settle(c, left, "", text);
    } catch (...) {
      // Still in doubt: the end of the chain, or the next attempt, looks
      // again.
      list.push_back(std::move(left));
      throw;
    }
    switch (out) {
      case Settled::InPlace:
        return true;
      case Settled::NotMade:
        if (!text.empty()) throw CommandError(text);
        return false;
      case Settled::Kept:
        chain.kept_ = true;
        chain.failure_ = text;
        throw CommandError(text);
    }
  }
  return false;
}

// The replacement of `remote` by the bytes of `source`, in the steps that
// upload_file describes.
void replace_with(SftpClient& c, UploadSource& source, const std::string& remote, TransferControl& control,
                  StagedUploads& chain, bool deferrable, std::uint64_t* counted) {
  Upload up{c, source, remote, control, UploadCount{control, counted}, chain, deferrable, {}, {}, {}};
  if (up.settle_earlier()) {
    up.count.add(source.size());
    up.whole();
    return;
  }
  // The destination's attributes are asked while the temporary file
  // beside it is made: a replaced file's permission bits, owner and group
  // carry over, and a link is replaced by way of its target. Whether it has
  // other names is asked meanwhile too.
  auto asked = c.send(FXP_LSTAT, path_body(remote));
  try {
    const bool sweep_here = up.folders().claim(remote_folder(remote));
    if (!up.folders().renames_refused(remote_folder(remote))) {
      up.names.ask(c, remote);
      up.open_temp(remote);
      if (up.temp.empty()) up.names.abandon();
    }
    // The answer of the previous file's rename came before this OPEN's.
    up.chain.collect();
    auto answer = c.wait(asked);
    asked.reset();
    up.dest = replaced_of(c, remote, answer);
    if (!up.temp.empty() && (up.dest.unresolved || remote_folder(up.dest.path) != remote_folder(remote))) {
      // The link's target is replaced in its own folder.
      up.drop_temp();
      up.names.abandon();
      if (!up.dest.unresolved && !up.folders().renames_refused(remote_folder(up.dest.path))) {
        if (up.dest.regular) up.names.ask(c, up.dest.path);
        up.open_temp(up.dest.path);
      }
    }
    if (!up.dest.regular || up.temp.empty()) up.names.abandon();
    const std::string folder = remote_folder(up.temp.empty() ? up.in_place_path() : up.temp);
    // The clean-ups of the folders run beside the upload, never before it.
    if (sweep_here) start_folder_sweep(c.shared_from_this(), chain.folders_, remote_folder(remote), up.temp, up.server_now);
    if (folder != remote_folder(remote) && up.folders().claim(folder)) {
      start_folder_sweep(c.shared_from_this(), chain.folders_, folder, up.temp, up.server_now);
    }
    if (!up.temp.empty() && up.dest.regular) {
      up.names.list();
      // A source that cannot start again learns it before its first byte.
      if (!source.can_rewind() && up.linked_dest()) up.drop_temp();
    }
    if (up.dest.regular) up.carry_owner(folder);
  } catch (...) {
    if (asked) c.abandon(asked);
    up.names.abandon();
    up.drop_temp();
    throw;
  }
  if (!up.temp.empty()) {
    std::string why;
    if (up.staged(why)) return;
    // The server refuses renames, or the file has other names: it is
    // written in place, from its first byte again.
    if (!source.rewind()) throw CommandError(why);
    up.count.take_back();
  }
  up.in_place();
}

}  // namespace

void upload_file(SftpClient& c, const std::filesystem::path& local, const std::string& remote,
                 TransferControl& control, StagedUploads* previous, std::uint64_t* counted) {
  fs::UniqueFd in(::open(local.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw_os_error(errno);
  UploadSource source(in.get());
  StagedUploads own;
  replace_with(c, source, remote, control, previous ? *previous : own, previous != nullptr, counted);
}

void replace_with_bytes(SftpClient& c, std::string_view bytes, const std::string& remote, StagedUploads& chain) {
  UploadSource source(bytes);
  TransferControl control;  // a save is not cancelled
  replace_with(c, source, remote, control, chain, false, nullptr);
}

void sftp_upload(App& app, Sftps& s, std::uint32_t conn, const std::filesystem::path& local,
                 const std::string& remote, TransferControl& control, const std::function<void()>& each_attempt,
                 StagedUploads* previous, std::uint64_t* counted) {
  // A lone upload ends its own chain of renames.
  StagedUploads own;
  StagedUploads& chain = previous ? *previous : own;
  try {
    with_sftp_session(app, s, conn, [&](UploadLink l) {
      if (each_attempt) each_attempt();
      upload_file(*l->sftp, local, remote, control, &chain, counted);
    });
  } catch (...) {
    if (previous) throw;
    try {
      sftp_finish_uploads(app, s, conn, own);
    } catch (const std::exception&) {
      if (own.kept_) throw;
    }
    throw;
  }
  if (!previous) sftp_finish_uploads(app, s, conn, own);
}

}  // namespace tarnel::sftp
