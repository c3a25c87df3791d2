#include "sftp/other_names.hpp"

#include <utility>

namespace tarnel::sftp {

namespace {

// The extra name, in the new folder.
constexpr const char* kName = "n";

// A refusal answers false; a failed connection is thrown.
bool ok(SftpClient& c, const std::shared_ptr<SftpClient::Pending>& p,
        std::optional<Deadline> deadline = std::nullopt) {
  try {
    SftpClient::expect_ok(c.wait(p, deadline));
    return true;
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
    return false;
  }
}

std::string probe_leaf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void OtherNames::ask(SftpClient& c, const std::string& path) {
  abandon();
  left_.clear();
  if (!c.has_hardlink()) return;
  client_ = c.shared_from_this();
  path_ = path;
  answer_.reset();
  settled_ = false;
  removals_sent_ = false;
  const auto slash = path.rfind('/');
  const std::string name = fs::staged_name();
  folder_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + name;
  live_ = fs::LiveName(name);
  // The server handles them in order: the folder, the name in it, its
  // listing's handle.
  std::string mkdir = path_body(folder_);
  put_u32(mkdir, 0x4);  // permissions
  put_u32(mkdir, 0700);
  made_ = c.send(FXP_MKDIR, mkdir);
  std::string link;
  put_str(link, "hardlink@openssh.com");
  put_str(link, path);
  put_str(link, folder_ + "/" + kName);
  linked_ = c.send(FXP_EXTENDED, link);
  opened_ = c.send(FXP_OPENDIR, path_body(folder_));
}

void OtherNames::settle(bool listing) {
  if (!client_ || settled_) return;
  settled_ = true;
  auto& c = *client_;
  // Until the removals are answered, a failed connection leaves the folder
  // in doubt.
  left_ = folder_;
  const bool folder_made = ok(c, std::exchange(made_, nullptr));
  const bool link_made = ok(c, std::exchange(linked_, nullptr));
  std::string handle;
  try {
    handle = SftpClient::expect_handle(c.wait(std::exchange(opened_, nullptr)));
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
  }
  if (listing && link_made && !handle.empty()) listed_ = c.send(FXP_READDIR, path_body(handle));
  // Right behind the listing: the server has answered it before it removes
  // anything, and removes both before any later request (the upload's
  // bytes) is handled. The answers are learnt with the listing's.
  if (!handle.empty()) c.close_nowait(handle);
  if (link_made) unlinked_ = c.send(FXP_REMOVE, path_body(folder_ + "/" + kName));
  if (folder_made) rmdired_ = c.send(FXP_RMDIR, path_body(folder_));
  removals_sent_ = true;
  if (!folder_made) left_.clear();
}

void OtherNames::removed(std::optional<Deadline> deadline) {
  auto& c = *client_;
  const bool unlinked = !unlinked_ || ok(c, std::exchange(unlinked_, nullptr), deadline);
  const bool gone = !rmdired_ || ok(c, std::exchange(rmdired_, nullptr), deadline);
  // A refusal here would refuse again: the folder stays for the clean-ups
  // by name. Either way nothing more is done on this connection.
  (void)unlinked;
  (void)gone;
  left_.clear();
  live_.release();
}

void OtherNames::list() { settle(true); }

std::optional<bool> OtherNames::answer() {
  if (!client_) return answer_;
  settle(true);
  auto& c = *client_;
  if (listed_) {
    auto r = c.wait(std::exchange(listed_, nullptr));
    if (r.type == FXP_NAME) {
      Reader rd(r.body);
      for (auto n = rd.u32(); n > 0; --n) {
        auto entry = rd.str();
        auto links = links_of_long_name(rd.view());
        rd.attrs();
        // The count includes the name given here.
        if (entry == kName && links >= 2) answer_ = links > 2;
      }
    }
  }
  removed(std::nullopt);
  clean();
  return answer_;
}

void OtherNames::clean() {
  if (!client_) return;
  auto& c = *client_;
  try {
    settle(false);
  } catch (const std::exception&) {
    // The first answers did not come (a failed connection, or a server
    // that did not answer in time): the removals go all the same, behind
    // the requests that made what they remove.
    if (!removals_sent_) {
      try {
        c.abandon(c.send(FXP_REMOVE, path_body(folder_ + "/" + kName)));
        c.abandon(c.send(FXP_RMDIR, path_body(folder_)));
        removals_sent_ = true;
      } catch (const std::exception&) {
      }
    }
  }
  try {
    if (listed_) c.abandon(std::exchange(listed_, nullptr));
    // Answered by now, unless the connection failed or the server is slow:
    // a look without waiting.
    if (unlinked_ || rmdired_) removed(Clock::now());
  } catch (const std::exception&) {
    // A failed connection (or removals not answered yet): the folder may
    // stay, for a later clean-up on a live connection.
  }
  for (auto* p : {&made_, &linked_, &opened_, &listed_, &unlinked_, &rmdired_}) {
    if (*p) c.abandon(std::exchange(*p, nullptr));
  }
  // Removals sent on a connection that is still up go through on the
  // server; the folder is left in doubt only when the connection went.
  if (!left_.empty() && removals_sent_ && !c.is_closed()) left_.clear();
  live_.release();
  client_.reset();
}

void OtherNames::abandon() { clean(); }

bool left_probe_folder(const DirItem& it) {
  return !it.attrs.is_link() && it.attrs.is_dir() && fs::is_staged_name(it.name) && !fs::is_live_name(it.name);
}

void remove_probe_folder(SftpClient& c, const std::string& folder) {
  auto quietly = [&](auto&& step) {
    try {
      step();
    } catch (const SftpError& e) {
      if (e.status < 0) throw;
    }
  };
  quietly([&] { c.remove(folder + "/" + kName); });
  quietly([&] { c.rmdir(folder); });
}

std::size_t remove_probe_folders(SftpClient& c, const std::vector<std::string>& folders) {
  std::vector<std::shared_ptr<SftpClient::Pending>> unlinked, rmdired;
  std::size_t gone = 0;
  try {
    // The extra names first: a folder without one is not the program's.
    for (const auto& f : folders) {
      if (fs::is_live_name(probe_leaf(f))) {
        unlinked.push_back(nullptr);
        continue;
      }
      unlinked.push_back(c.send(FXP_REMOVE, path_body(f + "/" + kName)));
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      if (!unlinked[i]) continue;
      if (ok(c, std::exchange(unlinked[i], nullptr))) rmdired.push_back(c.send(FXP_RMDIR, path_body(folders[i])));
    }
    for (auto& p : rmdired) gone += ok(c, std::exchange(p, nullptr)) ? 1 : 0;
  } catch (...) {
    for (auto& p : unlinked) {
      if (p) c.abandon(p);
    }
    for (auto& p : rmdired) {
      if (p) c.abandon(p);
    }
    throw;
  }
  return gone;
}

bool other_names_listed(SftpClient& c, const std::string& folder, const std::string& name) {
  std::uint32_t links = 0;
  try {
    SftpClient::Listing how;
    how.await_close = false;
    how.until = [&](const DirItem& it) {
      if (it.name != name) return false;
      links = it.links;
      return true;
    };
    c.read_dir(folder.empty() ? "." : folder, how);
  } catch (const SftpError& e) {
    // Too many entries to tell: the file keeps its names whatever they are.
    if (std::string_view(e.what()).starts_with("Limit exceeded")) return true;
    if (e.status < 0) throw;
    return false;
  }
  return links > 1;
}

}  // namespace tarnel::sftp
