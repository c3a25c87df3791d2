/*
 * Opens a server connection in a fixed order. First comes the SSH handshake, asking first for the
 * host key algorithms that known_hosts already holds for the host. Then the server key check,
 * authentication, and the SFTP session with its start folder. Each stage's failure is rethrown as
 * ConnectError with text for the user, and once the SSH connection exists, each failure
 * disconnects it before throwing.
 */
#include "sftp/connect.hpp"

#include "sftp/known_hosts.hpp"
#include "sftp/limits.hpp"

namespace tarnel::sftp {

std::string no_answer_text(const std::string& host, std::uint16_t port) {
  return host + ":" + std::to_string(port) +
         " ne répond pas (15 s). Vérifie l'adresse et le port. Un pare-feu, ou une adresse IP bannie "
         "après des échecs de connexion (fail2ban), produit aussi ce silence.";
}

namespace {
std::string cannot_connect(const std::string& host, std::uint16_t port, const std::string& why) {
  return "Connexion à " + host + ":" + std::to_string(port) + " impossible : " + why;
}
}  // namespace

std::pair<std::shared_ptr<SftpClient>, std::string> sftp_session_open(
    const std::shared_ptr<SshConnection>& ssh, const std::string& host, const std::string& path) {
  // One deadline covers both the session start and the realpath, which is further capped by the
  // per-request limit. A failure that comes after the deadline is reported as a timeout, whatever
  // its own text.
  auto deadline = after(limits().sftp_open);
  auto timeout = [&] { return ConnectError(step_timeout_text(host, kStepSftp)); };
  std::shared_ptr<SftpClient> sftp;
  try {
    sftp = SftpClient::start(ssh, deadline);
  } catch (const std::exception& e) {
    if (Clock::now() >= deadline) throw timeout();
    throw ConnectError(e.what());
  }
  std::string root;
  try {
    auto d = std::min(deadline, after(limits().request));
    root = sftp->realpath(path.empty() ? "." : path, d);
  } catch (const std::exception& e) {
    if (Clock::now() >= deadline) throw timeout();
    // A start folder that cannot be resolved is kept as given; only a failed "." is an error.
    if (!path.empty()) return {sftp, path};
    throw ConnectError(e.what());
  }
  return {sftp, root};
}

Opened open_target(const Target& t, const Credentials& creds) {
  ConnectOptions opts;
  opts.host = t.host;
  opts.port = t.port;
  opts.user = t.user;
  opts.agent_socket = agent_socket();
  // Recorded types go first so the server presents a key the file can check, rather than one that
  // gives OtherTypes.
  if (auto file = known_hosts::file_path()) {
    opts.host_key_algorithms =
        known_hosts::host_key_algorithms(known_hosts::recorded_types(*file, known_hosts::host_field(t.host, t.port)));
  } else {
    opts.host_key_algorithms = known_hosts::host_key_algorithms({});
  }
  Opened out;
  try {
    out.ssh = SshConnection::open(opts, after(limits().connect));
  } catch (const ConnectFailure& f) {
    if (f.timed_out) throw ConnectError(no_answer_text(t.host, t.port));
    throw ConnectError(cannot_connect(t.host, t.port, f.what()));
  }
  // The server key, checked before anything is sent to authenticate.
  SshConnection::HostKey key;
  try {
    key = out.ssh->server_key();
  } catch (const std::exception& e) {
    throw ConnectError(cannot_connect(t.host, t.port, e.what()));
  }
  // A refused key stops here, before any credential is sent.
  if (auto refused = known_hosts::server_key_refusal(t.host, t.port, key.type, key.base64)) {
    out.ssh->disconnect();
    throw ConnectError(cannot_connect(t.host, t.port, *refused));
  }
  AuthInput in;
  in.host = t.host;
  in.user = t.user;
  in.keys = t.keys;
  in.client_id = t.client_id;
  in.given_password = t.password;
  in.save_given_password = t.save_given_password;
  try {
    out.password_used = authenticate(*out.ssh, in, creds);
  } catch (const AuthFailure& f) {
    out.ssh->disconnect();
    throw ConnectError(f.what());
  }
  try {
    auto [sftp, root] = sftp_session_open(out.ssh, t.host, t.path);
    out.sftp = sftp;
    out.root = root;
  } catch (...) {
    // A ConnectError from the session step passes through unchanged; only the connection is
    // dropped first.
    out.ssh->disconnect();
    throw;
  }
  return out;
}

}  // namespace tarnel::sftp
