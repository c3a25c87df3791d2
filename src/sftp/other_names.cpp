#include "sftp/other_names.hpp"

#include <utility>

#include "fs/staged_file.hpp"

namespace tarnel::sftp {

namespace {

// The extra name, in the new folder.
constexpr const char* kName = "n";

// A refusal answers false; a failed connection is thrown.
bool ok(SftpClient& c, const std::shared_ptr<SftpClient::Pending>& p) {
  try {
    SftpClient::expect_ok(c.wait(p));
    return true;
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
    return false;
  }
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
  const auto slash = path.rfind('/');
  folder_ = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + fs::staged_name();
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
  folder_made_ = ok(c, std::exchange(made_, nullptr));
  link_made_ = ok(c, std::exchange(linked_, nullptr));
  try {
    handle_ = SftpClient::expect_handle(c.wait(std::exchange(opened_, nullptr)));
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
    return;
  }
  if (listing && link_made_) listed_ = c.send(FXP_READDIR, path_body(handle_));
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
  clean();
  return answer_;
}

void OtherNames::clean() {
  if (!client_) return;
  auto& c = *client_;
  if (listed_) c.abandon(std::exchange(listed_, nullptr));
  try {
    // What was made is learnt first (those answers come before any later
    // request's); the removals then go, in order behind what came before,
    // their answers not waited for.
    settle(false);
    if (!handle_.empty()) c.close_nowait(std::exchange(handle_, std::string()));
    if (link_made_) c.abandon(c.send(FXP_REMOVE, path_body(folder_ + "/" + kName)));
    if (folder_made_) c.abandon(c.send(FXP_RMDIR, path_body(folder_)));
    // Sent on a connection that has gone: nothing was removed.
    if ((link_made_ || folder_made_) && c.is_closed()) left_ = folder_;
  } catch (const std::exception&) {
    // A connection that failed: the folder may stay, for a later clean-up.
    left_ = folder_;
  }
  for (auto* p : {&made_, &linked_, &opened_}) {
    if (*p) c.abandon(std::exchange(*p, nullptr));
  }
  handle_.clear();
  link_made_ = folder_made_ = false;
  client_.reset();
}

void OtherNames::abandon() { clean(); }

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
