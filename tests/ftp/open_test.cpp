// Opening a logged-in control connection against pyftpdlib: the TLS modes,
// the refusals and their texts, and the commands sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"

namespace tarnel::test {
namespace {

using ftp::FtpErrorKind;
using ftp::TlsMode;

// The commands a TLS opening that succeeds is expected to send, in order: AUTH TLS first, then
// PBSZ 0 and PROT P, and only then the login and TYPE I. The password is listed as "****", as it
// appears in the server's command log.
const std::vector<std::string> kTlsLogin = {"AUTH TLS", "PBSZ 0", "PROT P", "USER bob", "PASS ****", "TYPE I"};

// Each case opens one connection against its own server and checks one of two outcomes. Either the
// opening succeeds with the asked TLS mode and a NOOP goes through, or it throws an FtpError of
// the expected kind with the expected text.
TEST(FtpOpen, ModesRefusalsAndCommands) {
  struct Case {
    const char* what;
    Pyftpd::Options server;
    TlsMode mode;
    std::string password = "pw-bob";
    std::optional<FtpErrorKind> error;  // none: the opening succeeds
    std::string text;                   // the error's text, or its start when `prefix`
    bool prefix = false;
    std::vector<std::string> commands;  // the commands the server saw, when given
  };
  // Each of these server settings differs from the default in only the fields set below, so every
  // case changes one thing.
  Pyftpd::Options plain, signed_tls, self_tls, other_tls, refusing, login421, login332, required;
  signed_tls.tls = "signed";
  self_tls.tls = "self";
  other_tls.tls = "other";
  refusing.tls = "signed";
  refusing.auth_reply = 500;
  login421.login_reply = 421;
  login332.login_reply = 332;
  required.tls = "signed";
  required.require = true;
  // The certificate and AUTH failures expect only "AUTH TLS" to have been seen, so the login is
  // never sent. The last case compares only the start of the text because what follows the 550 is
  // not fixed. The 421 and 332 cases give no command list, so their commands go unchecked.
  const Case cases[] = {
      {"plain, no AUTH", plain, TlsMode::Aucun, "pw-bob", std::nullopt, "", false, {"USER bob", "PASS ****", "TYPE I"}},
      {"verified by the test CA", signed_tls, TlsMode::Verifie, "pw-bob", std::nullopt, "", false, kTlsLogin},
      {"self-signed, unchecked", self_tls, TlsMode::SansVerif, "pw-bob", std::nullopt, "", false, kTlsLogin},
      {"another name, unchecked", other_tls, TlsMode::SansVerif, "pw-bob", std::nullopt, "", false, kTlsLogin},
      {"self-signed, checked", self_tls, TlsMode::Verifie, "pw-bob", FtpErrorKind::CertificateRefused,
       "certificat refusé : certificate verify failed: self-signed certificate", false, {"AUTH TLS"}},
      {"another name, checked", other_tls, TlsMode::Verifie, "pw-bob", FtpErrorKind::CertificateRefused,
       "certificat refusé : certificate verify failed: IP address mismatch", false, {"AUTH TLS"}},
      {"AUTH answered 500", refusing, TlsMode::Verifie, "pw-bob", FtpErrorKind::TlsRefused,
       "le serveur refuse le chiffrement", false, {"AUTH TLS"}},
      {"wrong password", signed_tls, TlsMode::Verifie, "nope", FtpErrorKind::CredentialsRefused,
       "identifiants refusés", false, {"AUTH TLS", "PBSZ 0", "PROT P", "USER bob", "PASS ****"}},
      {"login answered 421", login421, TlsMode::Aucun, "pw-bob", FtpErrorKind::Other,
       "Invalid response: [421] Login answer chosen by the test."},
      {"login answered 332", login332, TlsMode::Aucun, "pw-bob", FtpErrorKind::Other,
       "Invalid response: [332] Login answer chosen by the test."},
      {"TLS required, plain asked", required, TlsMode::Aucun, "pw-bob", FtpErrorKind::Other,
       "Invalid response: [550] ", true, {"USER bob"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server per case keeps commands() limited to what this case sent.
    Pyftpd server(c.server);
    auto settings = server.settings(c.mode);
    // The password is set after settings() so that the "nope" case can reach CredentialsRefused.
    settings.password = c.password;
    std::optional<ftp::FtpError> failure;
    std::unique_ptr<ftp::Connection> conn;
    try {
      conn = ftp::ftp_open(settings);
    } catch (const ftp::FtpError& e) {
      failure = e;
    }
    if (!c.error) {
      ASSERT_FALSE(failure.has_value()) << failure->what();
      // tls() must be true exactly when a mode other than Aucun was asked.
      EXPECT_EQ(conn->tls(), c.mode != TlsMode::Aucun);
      // The NOOP shows that the opened connection still answers. It also adds one command to the
      // log, which is removed below.
      EXPECT_TRUE(conn->noop());
    } else {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->kind(), *c.error);
      // ftp_error_text gives the text the user would read. For refused certificates it puts
      // "certificat refusé : " before the library's message.
      std::string text = ftp::ftp_error_text(*failure);
      if (c.prefix) {
        EXPECT_EQ(text.substr(0, c.text.size()), c.text) << text;
      } else {
        EXPECT_EQ(text, c.text);
      }
    }
    // An empty list means the case does not check commands.
    if (!c.commands.empty()) {
      auto seen = server.commands();
      if (!c.error) seen.pop_back();  // the NOOP above
      EXPECT_EQ(seen, c.commands);
    }
  }
}

// The certificate's fingerprint is reported, and a pinned fingerprint
// refuses any other certificate, even in the unchecked mode.
TEST(FtpOpen, CertificatePin) {
  Pyftpd::Options o;
  o.tls = "self";
  Pyftpd server(o);
  const auto& certs = Certs::get();
  // SansVerif lets the self-signed certificate pass the usual checks, so the pin is the only thing
  // that can refuse it.
  auto settings = server.settings(TlsMode::SansVerif);
  auto conn = ftp::ftp_open(settings);
  EXPECT_EQ(conn->certificate_fingerprint(), fingerprint_of(certs.self_cert));

  settings.cert_pin = fingerprint_of(certs.self_cert);
  EXPECT_NO_THROW(ftp::ftp_open(settings));

  // A pin taken from a different certificate must refuse this one, with the text for a changed
  // certificate.
  settings.cert_pin = fingerprint_of(certs.signed_cert);
  try {
    ftp::ftp_open(settings);
    FAIL() << "a certificate other than the pinned one was accepted";
  } catch (const ftp::FtpError& e) {
    EXPECT_EQ(e.kind(), FtpErrorKind::CertificateRefused);
    EXPECT_EQ(ftp::ftp_error_text(e), std::string("certificat refusé : ") + ftp::kCertificateChangedText);
  }
  // Refused before the login: the password never left.
  int users = 0;
  // USER is expected twice, once for each of the two openings that succeeded. The opening refused
  // at the pin sent none, which shows the refusal came before the login.
  for (const auto& c : server.commands()) users += c.rfind("USER", 0) == 0;
  EXPECT_EQ(users, 2);
}

}  // namespace
}  // namespace tarnel::test
