#include "sftp/sftps.hpp"

#include "lib/app.hpp"

namespace tarnel::sftp {

bool sftp_session_alive(const SftpLink& link) {
  if (link.ssh->is_closed() || link.sftp->is_closed()) return false;
  try {
    link.sftp->realpath(".", after(limits().probe));
    return true;
  } catch (...) {
    return false;
  }
}

void emit_remote_status(App& app, const SftpConn& entry, const std::string& state) {
  Json j = Json::object();
  j["backend"] = entry.backend;
  j["label"] = entry.label;
  j["state"] = state;
  try {
    app.emit("remote-status", j);
  } catch (...) {
  }
}

std::shared_ptr<SftpLink> sftp_reconnect(App& app, SftpConn& entry, const std::shared_ptr<SftpLink>& used) {
  const auto asked = std::chrono::steady_clock::now();
  std::lock_guard lock(entry.link_mutex);
  if (entry.link != used) return entry.link;
  // The small files of a transfer find a dead link together: one attempt
  // answers them all, so a server that is gone fails the transfer after
  // one wait, not one per file in flight.
  if (entry.failed_from.lock() == used && entry.failed_at >= asked) throw CommandError(entry.failed_text);
  emit_remote_status(app, entry, "reconnecting");
  try {
    // The kept password is offered again but not saved again: a password
    // forgotten while the connection is open stays forgotten.
    auto opened = connect_routine()(entry.client_id, entry.password, false);
    auto link = std::make_shared<SftpLink>();
    link->ssh = std::move(opened.ssh);
    link->sftp = std::move(opened.sftp);
    entry.link = link;
    emit_remote_status(app, entry, "reconnected");
    return link;
  } catch (const std::exception& e) {
    emit_remote_status(app, entry, "lost");
    entry.failed_from = used;
    entry.failed_at = std::chrono::steady_clock::now();
    entry.failed_text = "Connexion à " + entry.label + " perdue, reconnexion impossible : " + e.what();
    throw CommandError(entry.failed_text);
  }
}

std::shared_ptr<SftpConn> find_connection(Sftps& s, std::uint32_t id) {
  std::lock_guard lock(s.mutex);
  auto it = s.sessions.find(id);
  if (it == s.sessions.end()) throw CommandError(kClosedText);
  return it->second;
}

std::shared_ptr<SftpLink> current_link(SftpConn& entry) {
  std::lock_guard lock(entry.link_mutex);
  return entry.link;
}

std::uint32_t register_connection(Sftps& s, const std::string& label, const std::string& client_id,
                                  Opened opened) {
  auto id = s.next_id.fetch_add(1) + 1;
  auto entry = std::make_shared<SftpConn>();
  entry->backend = "sftp:" + std::to_string(id);
  entry->label = label;
  entry->client_id = client_id;
  entry->password = opened.password_used;
  auto link = std::make_shared<SftpLink>();
  link->ssh = std::move(opened.ssh);
  link->sftp = std::move(opened.sftp);
  entry->link = link;
  std::lock_guard lock(s.mutex);
  s.sessions[id] = entry;
  return id;
}

void disconnect(Sftps& s, std::uint32_t id) {
  std::shared_ptr<SftpConn> entry;
  {
    // The id goes at once; the wait for a reconnection in progress happens
    // outside the registry lock, so other connections are not held up.
    std::lock_guard lock(s.mutex);
    auto it = s.sessions.find(id);
    if (it == s.sessions.end()) return;
    entry = it->second;
    s.sessions.erase(it);
  }
  std::lock_guard lock(entry->link_mutex);
  if (entry->link && entry->link->sftp) entry->link->sftp->close_session();
  entry->release();
}

bool SftpConn::add_extra(const std::shared_ptr<SshConnection>& ssh) {
  {
    std::lock_guard lock(extra_mutex_);
    if (!released_) {
      std::erase_if(extras_, [](const auto& w) { return w.expired(); });
      extras_.push_back(ssh);
      return true;
    }
  }
  ssh->disconnect();
  return false;
}

void SftpConn::release() {
  std::vector<std::shared_ptr<SshConnection>> ends;
  {
    std::lock_guard lock(extra_mutex_);
    released_ = true;
    for (auto& w : extras_) {
      if (auto p = w.lock()) ends.push_back(std::move(p));
    }
    extras_.clear();
  }
  if (link && link->ssh) ends.push_back(link->ssh);
  for (auto& ssh : ends) ssh->disconnect();
}

}  // namespace tarnel::sftp
