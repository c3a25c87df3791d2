#pragma once
// The SFTP connections by connection id, and the runner through which every
// remote operation runs.
//
// The runner finds the connection, hands the operation the connection's
// current link (SSH connection and SFTP session), and when the operation
// fails probes the link (a real-path request of "." with a short limit); a
// dead link is replaced by a new connection (with "remote-status" events) and
// the operation runs once more.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "lib/command.hpp"
#include "sftp/connect.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/ssh_connection.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel {

class App;

namespace sftp {

// The live part of a connection; immutable once built. It lives as long as
// someone holds it; its SSH connection lives on while a channel opened on it
// (a terminal) is in use.
struct SftpLink {
  std::shared_ptr<SshConnection> ssh;
  std::shared_ptr<SftpClient> sftp;
};

// One open connection.
struct SftpConn {
  std::string backend;    // "sftp:{id}"
  std::string label;      // the client's name when connected
  std::string client_id;
  std::optional<std::string> password;  // the password that authenticated, if any
  std::mutex link_mutex;  // also the reconnection lock
  std::shared_ptr<SftpLink> link;
  // The last reconnection that failed (under `link_mutex`): the link it was
  // to replace, when it ended and its error. The operations that found the
  // same link dead while it was tried take its error instead of trying
  // again one after the other.
  std::weak_ptr<SftpLink> failed_from;
  std::chrono::steady_clock::time_point failed_at;
  std::string failed_text;
  StampBook stamps;  // what the saves compare with
  // What the saves learn of the server's folders (cleaned up, the owner and
  // bits new files get, renames refused).
  std::shared_ptr<UploadFolders> saves = std::make_shared<UploadFolders>();

  // Keeps an SSH connection opened beside the link for one of this
  // connection's transfers, so that a disconnect ends it too. Returns false
  // (and ends it) when the connection was already disconnected.
  bool add_extra(const std::shared_ptr<SshConnection>& ssh);
  // Ends the link's SSH connection and every extra one, and refuses later
  // extras. Called with `link_mutex` held.
  void release();

 private:
  std::mutex extra_mutex_;
  bool released_ = false;
  std::vector<std::weak_ptr<SshConnection>> extras_;
};

// Opens a connection for a client id: the routine of `sftp_connect` and of
// every reconnection. `save_password` tells whether an accepted given
// password is saved in the credential store.
using ConnectRoutine = std::function<Opened(const std::string& client_id,
                                            const std::optional<std::string>& password,
                                            bool save_password)>;
// The routine in use (the client store's by default; tests may replace it).
ConnectRoutine& connect_routine();

}  // namespace sftp

class Sftps {
 public:
  std::mutex mutex;  // guards `sessions`
  std::unordered_map<std::uint32_t, std::shared_ptr<sftp::SftpConn>> sessions;
  std::atomic<std::uint32_t> next_id{0};
};

namespace sftp {

inline constexpr const char* kClosedText = "Connexion fermée";

// Whether the link answers (no request when its connection is closed).
bool sftp_session_alive(const SftpLink& link);

// Replaces the entry's link unless someone already did since `used` was
// taken; throws CommandError with "Connexion à {} perdue, reconnexion
// impossible : {}", also (without trying again) when a reconnection from
// `used` failed while this call waited for another one to end.
std::shared_ptr<SftpLink> sftp_reconnect(App& app, SftpConn& entry, const std::shared_ptr<SftpLink>& used);

void emit_remote_status(App& app, const SftpConn& entry, const std::string& state);

// The entry of an id; throws CommandError("Connexion fermée").
std::shared_ptr<SftpConn> find_connection(Sftps& s, std::uint32_t id);
std::shared_ptr<SftpLink> current_link(SftpConn& entry);

// Registers a new connection; returns its id.
std::uint32_t register_connection(Sftps& s, const std::string& label, const std::string& client_id,
                                  Opened opened);
// Removes an id and ends its connection: the SFTP session, the SSH
// connection (socket and I/O thread) and the extra connections of its
// transfers (after a reconnection in progress has ended). Unknown ids are
// ignored.
void disconnect(Sftps& s, std::uint32_t id);

// Runs `op(link)` on connection `id`: at most twice, with at most one
// reconnection. Every failure reaches the caller as CommandError with the
// text for the user.
template <class F>
auto with_sftp_session(App& app, Sftps& s, std::uint32_t id, F&& op)
    -> std::invoke_result_t<F&, const std::shared_ptr<SftpLink>&> {
  auto entry = find_connection(s, id);
  auto link = current_link(*entry);
  if (!link->ssh->is_closed()) {
    try {
      return op(link);
    } catch (const std::exception& e) {
      std::string error = e.what();
      if (sftp_session_alive(*link)) throw CommandError(error);
    }
  }
  auto fresh = sftp_reconnect(app, *entry, link);
  try {
    return op(fresh);
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

}  // namespace sftp
}  // namespace tarnel
