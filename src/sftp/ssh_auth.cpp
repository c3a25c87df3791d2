/*
 * Authenticates a new SSH connection by trying the client's keys, then the SSH agent, then the
 * default key files, then a password, stopping at the first success. Each step runs its libssh
 * calls on the connection's I/O thread through auth_request, which calls them again until the
 * library stops asking. Each step has its own deadline. Before asking libssh to use the agent, the
 * code reads the agent's identities straight from its socket to see whether it holds any plain
 * key. The Outcome values of the steps become either a return value or an AuthFailure carrying a
 * time-out text or a marker.
 */
#include "sftp/ssh_auth.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "platform/folders.hpp"
#include "sftp/limits.hpp"

namespace tarnel::sftp {

namespace {

// Ten characters long, matching the 10 that load_key uses to test and strip it; the two must
// change together.
constexpr const char* kStorePrefix = "trousseau:";

// Frees the loaded key when the loop turn ends, on every return path of key_auth, whether or not
// the key was accepted.
struct KeyHolder {
  ssh_key key = nullptr;
  ~KeyHolder() {
    if (key) ssh_key_free(key);
  }
};

// Loads one key text: a key of the key store or a key file with no pass
// phrase. Nothing when it cannot be had.
ssh_key load_key(const std::string& text, const Credentials& creds) {
  ssh_key key = nullptr;
  // "trousseau:abc" asks the key store for the id "abc" and imports the text it returns; no pass
  // phrase is offered.
  if (text.size() >= 10 && text.compare(0, 10, kStorePrefix) == 0) {
    if (!creds.stored_key) return nullptr;
    auto body = creds.stored_key(text.substr(10));
    if (!body) return nullptr;
    if (ssh_pki_import_privkey_base64(body->c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return nullptr;
    return key;
  }
  // Any other text is a file path; a key protected by a pass phrase fails to import and is skipped
  // like a missing file.
  if (ssh_pki_import_privkey_file(text.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) return nullptr;
  return key;
}

enum class Outcome { Accepted, NotAccepted, TimedOut };

// Runs one authentication request until the library stops asking to be
// called again; the request's answer, or nothing when the wait ended
// otherwise (`timed_out` says whether the deadline passed).
std::optional<int> auth_request(SshConnection& conn, const std::function<int(ssh_session)>& request,
                                Deadline deadline, bool& timed_out) {
  int result = SSH_AUTH_ERROR;
  auto w = conn.run(
      [&](ssh_session s) {
        int rc = request(s);
        // Returning false leaves the job active, so the I/O thread calls the request again on its
        // next loop turn.
        if (rc == SSH_AUTH_AGAIN) return false;
        result = rc;
        return true;
      },
      deadline);
  timed_out = w == SshConnection::Wait::Timeout;
  // A closed connection or a thrown error gives nothing with timed_out false; callers then count
  // the step as not accepted.
  if (w != SshConnection::Wait::Done) return std::nullopt;
  return result;
}

// Offers the keys in order until one is accepted, all within `deadline`.
Outcome key_auth(SshConnection& conn, const std::string& user, const std::vector<std::string>& keys,
                 const Credentials& creds, Deadline deadline) {
  for (const auto& text : keys) {
    KeyHolder k;
    k.key = load_key(text, creds);
    // A key that cannot be loaded is skipped and does not count as a refusal.
    if (!k.key) continue;
    bool timed_out = false;
    auto result = auth_request(
        conn, [&](ssh_session s) { return ssh_userauth_publickey(s, user.c_str(), k.key); }, deadline, timed_out);
    // All keys share one deadline, so a slow first key leaves less time for the others; a time-out
    // ends the step at once.
    if (timed_out) return Outcome::TimedOut;
    if (result == SSH_AUTH_SUCCESS) return Outcome::Accepted;
  }
  return Outcome::NotAccepted;
}

enum class AgentOutcome { Accepted, Refused, Unavailable, TimedOut };

AgentOutcome agent_auth(SshConnection& conn, const std::string& user, Deadline deadline) {
  auto sock = agent_socket();
  // Unavailable, the answer for no socket, an unreachable agent or no identities, is the only case
  // in which authenticate goes on to the default key files.
  if (sock.empty()) return AgentOutcome::Unavailable;
  auto ids = agent_identities(sock);
  if (!ids || ids->empty()) return AgentOutcome::Unavailable;
  bool any_plain = false;
  for (const auto& id : *ids) {
    if (id.type.find("-cert-") == std::string::npos) any_plain = true;
  }
  if (!any_plain) return AgentOutcome::Refused;
  bool timed_out = false;
  auto result = auth_request(
      conn, [&](ssh_session s) { return ssh_userauth_agent(s, user.c_str()); }, deadline, timed_out);
  if (timed_out) return AgentOutcome::TimedOut;
  if (result == SSH_AUTH_SUCCESS) return AgentOutcome::Accepted;
  return AgentOutcome::Refused;
}

// The "password" request, then keyboard-interactive with at most three
// answers, each prompt answered with the password.
Outcome password_auth(SshConnection& conn, const std::string& user, const std::string& password,
                      Deadline deadline) {
  bool timed_out = false;
  auto result = auth_request(
      conn, [&](ssh_session s) { return ssh_userauth_password(s, user.c_str(), password.c_str()); }, deadline,
      timed_out);
  if (timed_out) return Outcome::TimedOut;
  // The connection closed: keyboard-interactive is not tried.
  if (!result) return Outcome::NotAccepted;
  if (*result == SSH_AUTH_SUCCESS) return Outcome::Accepted;

  // Keyboard-interactive runs under the same deadline as the password request, so it only gets
  // what that request left.
  int answers = 0;
  bool accepted = false;
  auto w = conn.run(
      [&](ssh_session s) {
        for (;;) {
          // SSH_AUTH_INFO means prompts arrived; once they are answered the loop calls again to
          // send the answers. With a fourth round of prompts the step ends not accepted.
          int rc = ssh_userauth_kbdint(s, user.c_str(), "");
          if (rc == SSH_AUTH_AGAIN) return false;
          if (rc == SSH_AUTH_SUCCESS) {
            accepted = true;
            return true;
          }
          // Any other answer, such as a denial or a partial success, ends the step without
          // acceptance.
          if (rc != SSH_AUTH_INFO) return true;
          if (answers >= 3) return true;
          int n = ssh_userauth_kbdint_getnprompts(s);
          // Every prompt gets the password, whatever it asks.
          for (int i = 0; i < n; ++i) ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), password.c_str());
          ++answers;
        }
      },
      deadline);
  if (w == SshConnection::Wait::Timeout) return Outcome::TimedOut;
  return accepted ? Outcome::Accepted : Outcome::NotAccepted;
}

bool read_full(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<char*>(buf);
  // A read may return fewer bytes than asked, so it loops; end of stream (0) or an error ends it
  // with false.
  while (n > 0) {
    auto r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

std::string step_timeout_text(const std::string& host, const std::string& step) {
  return host + " ne répond plus pendant " + step + " (délai dépassé).";
}

std::vector<std::string> ssh_dir_paths(const std::string& home, const std::vector<std::string>& names,
                                       const std::vector<std::string>& excluded) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    std::string p = home + "/.ssh/" + n;
    bool skip = false;
    for (const auto& e : excluded) skip = skip || e == p;
    if (!skip) out.push_back(p);
  }
  return out;
}

std::string agent_socket() {
  const char* s = std::getenv("SSH_AUTH_SOCK");
  return s ? std::string(s) : std::string();
}

std::optional<std::vector<AgentIdentity>> agent_identities(const std::string& socket_path) {
  sockaddr_un addr{};
  // sun_path must also hold the terminating zero; addr was zeroed, so the copy leaves one in
  // place.
  if (socket_path.size() >= sizeof addr.sun_path) return std::nullopt;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<int, void (*)(int*)> guard(&fd, [](int* f) { ::close(*f); });
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size());
  // A silent agent makes read fail after five seconds, so the lookup returns nothing instead of
  // blocking.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::nullopt;
  // The length field, 1, counts only the type byte that follows it.
  const unsigned char req[5] = {0, 0, 0, 1, 11};  // SSH_AGENTC_REQUEST_IDENTITIES
  if (::write(fd, req, 5) != 5) return std::nullopt;
  unsigned char lenb[4];
  if (!read_full(fd, lenb, 4)) return std::nullopt;
  // Big-endian: bytes 00 00 01 00 give 256. Lengths of zero or over 1 MiB are rejected before the
  // buffer is allocated.
  std::uint32_t len = (std::uint32_t(lenb[0]) << 24) | (lenb[1] << 16) | (lenb[2] << 8) | lenb[3];
  if (len == 0 || len > 1u << 20) return std::nullopt;
  std::string body(len, '\0');
  if (!read_full(fd, body.data(), len)) return std::nullopt;
  std::size_t pos = 0;
  auto u32 = [&](std::uint32_t& v) {
    if (pos + 4 > body.size()) return false;
    auto b = reinterpret_cast<const unsigned char*>(body.data() + pos);
    v = (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3];
    pos += 4;
    return true;
  };
  auto str = [&](std::string& s) {
    std::uint32_t n;
    if (!u32(n) || pos + n > body.size()) return false;
    s = body.substr(pos, n);
    pos += n;
    return true;
  };
  // body has at least one byte, since len was checked to be non-zero.
  if (static_cast<unsigned char>(body[0]) != 12) return std::nullopt;  // SSH_AGENT_IDENTITIES_ANSWER
  pos = 1;
  std::uint32_t count;
  if (!u32(count)) return std::nullopt;
  std::vector<AgentIdentity> out;
  for (std::uint32_t i = 0; i < count; ++i) {
    AgentIdentity id;
    std::string comment;
    if (!str(id.blob) || !str(comment)) return std::nullopt;
    // A key blob begins with its type as a length-prefixed string, for example 00 00 00 0b then
    // "ssh-ed25519". The body is swapped for the blob so the same lambdas can parse it, and then
    // body and pos are restored.
    std::size_t save = pos;
    std::string blob = id.blob;
    body.swap(blob);
    pos = 0;
    std::string type;
    bool ok = str(type);
    body.swap(blob);
    pos = save;
    if (!ok) return std::nullopt;
    id.type = type;
    out.push_back(std::move(id));
  }
  return out;
}

std::optional<std::string> authenticate(SshConnection& conn, const AuthInput& in, const Credentials& creds) {
  // Each step takes a fresh deadline, so the whole sequence can last up to four auth_step limits.
  const auto lim = limits();
  // 1. The client's key.
  switch (key_auth(conn, in.user, in.keys, creds, after(lim.auth_step))) {
    case Outcome::Accepted:
      return std::nullopt;
    case Outcome::TimedOut:
      throw AuthFailure(step_timeout_text(in.host, kStepKey));
    case Outcome::NotAccepted:
      break;
  }
  // 2. The agent; 3. the default key files when the agent is unavailable.
  auto agent = agent_auth(conn, in.user, after(lim.auth_step));
  if (agent == AgentOutcome::Accepted) return std::nullopt;
  if (agent == AgentOutcome::TimedOut) throw AuthFailure(step_timeout_text(in.host, kStepAgent));
  if (agent == AgentOutcome::Unavailable) {
    // Paths already in the client's key list are left out so they are not offered twice; only
    // exact path texts match.
    auto defaults = ssh_dir_paths(folders::home_folder(), {"id_ed25519", "id_ecdsa", "id_rsa"}, in.keys);
    switch (key_auth(conn, in.user, defaults, creds, after(lim.auth_step))) {
      case Outcome::Accepted:
        return std::nullopt;
      case Outcome::TimedOut:
        throw AuthFailure(step_timeout_text(in.host, kStepKey));
      case Outcome::NotAccepted:
        break;
    }
  }
  // 4. The password: the given one, else the saved one.
  std::optional<std::string> password = in.given_password;
  bool given = password.has_value();
  // The saved password is looked up only when none was given.
  if (!given && creds.saved_password) password = creds.saved_password(in.client_id);
  if (!password) throw AuthFailure("MOT_DE_PASSE");
  switch (password_auth(conn, in.user, *password, after(lim.auth_step))) {
    case Outcome::Accepted:
      // Only a given, accepted password is saved, and only when the input asks for it and a save
      // routine exists.
      if (given && in.save_given_password && creds.save_password) creds.save_password(in.client_id, *password);
      return password;
    case Outcome::TimedOut:
      throw AuthFailure(step_timeout_text(in.host, kStepPassword));
    case Outcome::NotAccepted:
      break;
  }
  // A refused saved password gives the same marker as no password at all; only a refused given one
  // gives the "refused" marker.
  throw AuthFailure(given ? "MOT_DE_PASSE_REFUSE" : "MOT_DE_PASSE");
}

}  // namespace tarnel::sftp
