#pragma once
// The FTP connections by connection id: opening a logged-in control
// connection from a client's settings, the sessions that keep one, and the
// wrapper through which every FTP operation runs (connect when needed, run,
// and after a failure probe with NOOP, reconnect once and run once more).
//
// All of it blocks on the network and runs on the blocking pool. A job holds
// its session's lock for all of its work; the map's lock is held for one
// lookup, insertion or removal only.
#include <atomic>
#include <map>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "ftp/ftp_client.hpp"
#include "lib/command.hpp"

namespace tarnel {

namespace ftp {

enum class TlsMode { Verifie, SansVerif, Aucun };

// "verifie", "sans-verif", "aucun".
std::string_view tls_mode_text(TlsMode m);
// The mode of a stored text (compared exactly); none for any other text.
std::optional<TlsMode> parse_tls_mode(std::string_view text);

struct FtpSettings {
  std::string client_id;
  std::string label;
  std::string host;  // as stored, not trimmed
  std::string user;
  std::string password;
  std::uint16_t port = 21;
  TlsMode tls = TlsMode::Verifie;
  // The SHA-256 fingerprint (Connection::certificate_fingerprint) of the
  // only certificate the server may show; none accepts any that passes the
  // mode's checks.
  std::optional<std::string> cert_pin;
};

FtpSettings clone_ftp_settings(const FtpSettings& s);

enum class FtpErrorKind { TlsRefused, CertificateRefused, CredentialsRefused, Other };

// Why ftp_open failed; what() is ftp_error_text of it.
class FtpError : public std::runtime_error {
 public:
  FtpError(FtpErrorKind kind, const std::string& description);  // description: CertificateRefused only
  explicit FtpError(const ClientError& other);
  FtpErrorKind kind() const { return kind_; }
  // The client's error of an Other failure.
  const std::optional<ClientError>& client_error() const { return client_; }

 private:
  FtpErrorKind kind_;
  std::optional<ClientError> client_;
};

inline constexpr const char* kTlsRefusedText = "le serveur refuse le chiffrement";
inline constexpr const char* kCredentialsRefusedText = "identifiants refusés";
inline constexpr const char* kCertificateRefusedPrefix = "certificat refusé : ";
inline constexpr const char* kCertificateChangedText = "le certificat du serveur n'est plus celui qui a été accepté";

std::string ftp_error_text(const FtpError& e);

// Resolves, connects, reads the greeting, upgrades to TLS unless the mode is
// Aucun, logs in and sets binary transfers. Throws FtpError.
std::unique_ptr<Connection> ftp_open(const FtpSettings& s);

// ftp_open, with its TLS, certificate and credential refusals turned into
// connection errors carrying their text. Throws ClientError.
std::unique_ptr<Connection> ftp_ensure_connected(const FtpSettings& s);

}  // namespace ftp

namespace ftp {
struct FtpUploads;
}

// One connection of a client. `mutex` guards its fields together and is held
// for the whole of a job.
struct FtpSession {
  std::mutex mutex;
  ftp::FtpSettings settings;
  std::unique_ptr<ftp::Connection> connection;  // dropped without QUIT
  // Per path, the modification time (ms) last read or written and the size
  // that went with it: a write that finds the same time checks the size too,
  // since the server's times only count whole seconds.
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> seen;
  // What the saves learnt of the server's folders (transfer_ops.hpp); made
  // by the first save.
  std::shared_ptr<ftp::FtpUploads> saves;
};

class Ftps {
 public:
  std::mutex mutex;  // guards `sessions`
  std::unordered_map<std::uint32_t, std::shared_ptr<FtpSession>> sessions;
  std::atomic<std::uint32_t> next_id{0};
};

namespace ftp {

inline constexpr const char* kClosedText = "Connexion fermée";

// The session of an id; throws CommandError("Connexion fermée").
std::shared_ptr<FtpSession> ftp_session(Ftps& ftps, std::uint32_t id);
// Puts a session in the map under a new id (the first is 1); returns it.
std::uint32_t add_ftp_session(Ftps& ftps, std::shared_ptr<FtpSession> session);
// Takes a session out of the map; none for an unknown id.
std::shared_ptr<FtpSession> remove_ftp_session(Ftps& ftps, std::uint32_t id);

namespace detail {
void connect_if_needed(FtpSession& s);
// After a failed run: true when the connection answers NOOP (the failure was
// the operation's own); otherwise reconnects (a failure throws CommandError
// with the reconnection's text) and returns false.
bool alive_or_reconnect(FtpSession& s);
}  // namespace detail

// Runs `op(Connection&)` on a session whose lock the caller holds: at most
// twice, with at most one reconnection. Failures reach the caller as
// CommandError with the client's text.
template <class F>
auto with_ftp_connection(FtpSession& s, F&& op) -> std::invoke_result_t<F&, Connection&> {
  detail::connect_if_needed(s);
  try {
    return op(*s.connection);
  } catch (const std::exception& e) {
    std::string first = e.what();
    if (detail::alive_or_reconnect(s)) throw CommandError(first);
  }
  try {
    return op(*s.connection);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

// The run-once form (size and modification-time queries): connect when
// needed, run once, no probe and no retry.
template <class F>
auto with_ftp_connection_once(FtpSession& s, F&& op) -> std::invoke_result_t<F&, Connection&> {
  detail::connect_if_needed(s);
  try {
    return op(*s.connection);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

}  // namespace ftp
}  // namespace tarnel
