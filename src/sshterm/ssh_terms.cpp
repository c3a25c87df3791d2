/*
 * Turns a remote terminal's channel output into page events. Under one mutex, on_data either emits
 * base64 "ssh-data" for the terminal's id or keeps bytes in early_, and start later replays them
 * in order. on_closed records a reason and sends "ssh-exit", or leaves that to start when no id
 * exists yet. flow_ counts bytes so accepts and window_budget bound reads.
 */
#include "sshterm/ssh_terms.hpp"

#include <algorithm>

#include "lib/app.hpp"
#include "lib/base64.hpp"
#include "sftp/remote_exec.hpp"

namespace tarnel::sshterm {

void Output::send_data(std::string_view bytes) {
  Json j = Json::object();
  j["id"] = *id_;
  j["data"] = base64::encode(bytes);
  // A throwing emit is dropped so it does not escape the channel callback.
  try {
    app_.emit("ssh-data", j);
  } catch (...) {
  }
}

void Output::send_exit() {
  try {
    app_.emit("ssh-exit", Json(*id_));
  } catch (...) {
  }
}

namespace {

// The most one "ssh-data" carries, as a local terminal's reads.
constexpr std::size_t kEventMost = 16384;

}  // namespace

void Output::on_data(const char* data, std::size_t len, bool) {
  // Standard error reaches the page like the rest, without a mark.
  std::lock_guard lock(mutex_);
  if (id_) send_data(std::string_view(data, len));
  else early_.emplace_back(data, len);
  flow_.sent(len);
}

std::size_t Output::accepts() { return std::min(flow_.room(), kEventMost); }

std::size_t Output::window_budget() {
  const std::size_t waiting = flow_.unacked();
  // At or past kLetInMost unacknowledged bytes the budget is 0 rather than an unsigned wraparound.
  return waiting < pty::kLetInMost ? pty::kLetInMost - waiting : 0;
}

void Output::on_closed(const std::string& reason) {
  std::lock_guard lock(mutex_);
  closed_ = reason.empty() ? std::string("Connexion fermée") : reason;
  if (id_) send_exit();
}

void Output::start(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  id_ = id;
  for (const auto& chunk : early_) send_data(chunk);
  early_.clear();
  // The exit goes after the kept data, so the page sees every byte first.
  if (closed_) send_exit();
}

std::optional<std::string> Output::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::optional<std::string> shell_cd_line(const std::optional<std::string>& dir) {
  if (!dir || dir->empty()) return std::nullopt;
  // The ';' runs the login shell even when cd fails.
  return "cd " + sftp::shell_quote(*dir) + " 2>/dev/null; exec \"$SHELL\" -l";
}

}  // namespace tarnel::sshterm
