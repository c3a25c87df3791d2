/*
 * Opens a logged-in FTP control connection from stored settings and keeps the sessions that hold
 * one under numeric ids. ftp_open reads the 220 greeting, optionally upgrades with AUTH TLS and
 * checks the certificate pin, sends PBSZ, PROT and USER together, then logs in and sets TYPE I; a
 * client failure becomes an FtpError. ftp_ensure_connected turns FtpError back into client errors,
 * and the detail helpers use it to connect a session lazily or to replace a connection that no
 * longer answers NOOP, reporting failures as CommandError. The session map is guarded by its
 * mutex, and ids come from an atomic counter.
 */
#include "ftp/ftps.hpp"

namespace tarnel::ftp {

std::string_view tls_mode_text(TlsMode m) {
  switch (m) {
    case TlsMode::Verifie: return "verifie";
    case TlsMode::SansVerif: return "sans-verif";
    case TlsMode::Aucun: return "aucun";
  }
  return "";
}

std::optional<TlsMode> parse_tls_mode(std::string_view text) {
  // Each mode is matched through tls_mode_text, so only the exact texts it produces parse;
  // "Verifie" with a capital gives none.
  for (TlsMode m : {TlsMode::Verifie, TlsMode::SansVerif, TlsMode::Aucun}) {
    if (tls_mode_text(m) == text) return m;
  }
  return std::nullopt;
}

FtpSettings clone_ftp_settings(const FtpSettings& s) { return s; }

namespace {
std::string kind_text(FtpErrorKind kind, const std::string& description) {
  switch (kind) {
    case FtpErrorKind::TlsRefused: return kTlsRefusedText;
    // Only the certificate refusal keeps the description, after its prefix; TlsRefused and
    // CredentialsRefused use fixed texts.
    case FtpErrorKind::CertificateRefused: return kCertificateRefusedPrefix + description;
    case FtpErrorKind::CredentialsRefused: return kCredentialsRefusedText;
    case FtpErrorKind::Other: return description;
  }
  return description;
}
}  // namespace

FtpError::FtpError(FtpErrorKind kind, const std::string& description)
    : std::runtime_error(kind_text(kind, description)), kind_(kind) {}

FtpError::FtpError(const ClientError& other)
    : std::runtime_error(other.what()), kind_(FtpErrorKind::Other), client_(other) {}

std::string ftp_error_text(const FtpError& e) { return e.what(); }

namespace {

// A refusal during the TLS upgrade; other failures stay the client's.
void expect_tls_step(Connection& c, const std::string& line, int code) {
  Reply r = c.command(line);
  // A reply with another code counts as a refusal of the upgrade, while a failure inside command()
  // goes on as the client's error and is wrapped by ftp_open.
  if (r.code != code) throw FtpError(FtpErrorKind::TlsRefused, "");
}

// The same for the reply to a command sent already.
void expect_tls_reply(Connection& c, int code) {
  if (c.command_reply().code != code) throw FtpError(FtpErrorKind::TlsRefused, "");
}

// Logs in, USER sent already when `user_sent`.
void log_in(Connection& c, const FtpSettings& s, bool user_sent) {
  auto refuse = [](const Reply& r) {
    // 530 is a refusal of the login; any other code becomes an Other failure built from the
    // client's error for that reply.
    if (r.code == 530) throw FtpError(FtpErrorKind::CredentialsRefused, "");
    throw FtpError(unexpected_reply(r));
  };
  // Under TLS the USER line was sent with PBSZ and PROT and their two replies were already read,
  // so only its reply remains to be read here.
  Reply r = user_sent ? c.command_reply() : c.command("USER " + s.user);
  // 230 means logged in without a password; 331 asks for PASS.
  if (r.code == 230) return;
  if (r.code != 331) refuse(r);
  r = c.command("PASS " + s.password);
  if (r.code != 230) refuse(r);
}

}  // namespace

std::unique_ptr<Connection> ftp_open(const FtpSettings& s) {
  try {
    auto c = Connection::open(s.host, s.port);
    Reply greeting = c->read_reply();
    if (greeting.code != 220) throw unexpected_reply(greeting);
    bool user_sent = false;
    if (s.tls != TlsMode::Aucun) {
      expect_tls_step(*c, "AUTH TLS", 234);
      try {
        c->start_tls({s.tls == TlsMode::Verifie, s.host});
      } catch (const ClientError& e) {
        // Only security failures of the handshake become CertificateRefused; other client errors
        // go on to the outer catch.
        if (e.kind() != ErrorKind::Secure) throw;
        throw FtpError(FtpErrorKind::CertificateRefused, e.detail());
      }
      // Compared after the handshake in both TLS modes; under Aucun the pin is not looked at.
      if (s.cert_pin && *s.cert_pin != c->certificate_fingerprint()) {
        throw FtpError(FtpErrorKind::CertificateRefused, kCertificateChangedText);
      }
      // PBSZ, PROT and USER go together, in one round trip: a refusal of
      // either of the first two ends the opening all the same.
      c->send_lines({"PBSZ 0", "PROT P", "USER " + s.user});
      user_sent = true;
      // Replies come in the order sent: this one is for PBSZ, the next for PROT, and USER's is
      // read by log_in.
      expect_tls_reply(*c, 200);
      expect_tls_reply(*c, 200);
      c->protect_data();
    }
    log_in(*c, s, user_sent);
    c->expect("TYPE I", {200});
    return c;
  } catch (const ClientError& e) {
    throw FtpError(e);
  }
}

std::unique_ptr<Connection> ftp_ensure_connected(const FtpSettings& s) {
  try {
    return ftp_open(s);
  } catch (const FtpError& e) {
    // An Other failure rethrows the client's own error; a refusal becomes a connection error with
    // its text.
    if (e.client_error()) throw *e.client_error();
    throw connection_error(ftp_error_text(e));
  }
}

std::shared_ptr<FtpSession> ftp_session(Ftps& ftps, std::uint32_t id) {
  std::lock_guard lock(ftps.mutex);
  auto it = ftps.sessions.find(id);
  if (it == ftps.sessions.end()) throw CommandError(kClosedText);
  return it->second;
}

std::uint32_t add_ftp_session(Ftps& ftps, std::shared_ptr<FtpSession> session) {
  // fetch_add answers the value before the increment, so the first id is 1.
  std::uint32_t id = ftps.next_id.fetch_add(1) + 1;
  std::lock_guard lock(ftps.mutex);
  ftps.sessions[id] = std::move(session);
  return id;
}

std::shared_ptr<FtpSession> remove_ftp_session(Ftps& ftps, std::uint32_t id) {
  std::lock_guard lock(ftps.mutex);
  auto it = ftps.sessions.find(id);
  // An unknown id answers null rather than throwing.
  if (it == ftps.sessions.end()) return nullptr;
  auto s = std::move(it->second);
  ftps.sessions.erase(it);
  return s;
}

namespace detail {

void connect_if_needed(FtpSession& s) {
  // An existing connection is used without a probe; with_ftp_connection handles its failure.
  if (s.connection) return;
  try {
    s.connection = ftp_ensure_connected(s.settings);
  } catch (const std::exception& e) {
    throw CommandError(e.what());
  }
}

bool alive_or_reconnect(FtpSession& s) {
  if (s.connection && s.connection->noop()) return true;
  std::unique_ptr<Connection> fresh;
  try {
    fresh = ftp_ensure_connected(s.settings);
  } catch (const std::exception& e) {
    // The dead connection stays until a reconnection replaces it.
    throw CommandError(e.what());
  }
  // Assigning drops the old connection without QUIT.
  s.connection = std::move(fresh);
  return false;
}

}  // namespace detail
}  // namespace tarnel::ftp
