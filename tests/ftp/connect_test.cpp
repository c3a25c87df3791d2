// ftp_connect and ftp_disconnect through the dispatcher: client lookup,
// passwords and their markers, the encryption mode and the accepted
// certificate, the root folder, and ids.
#include <gtest/gtest.h>

#include <filesystem>

#include "ftp/cert_pins.hpp"
#include "ftp_command_fixture.hpp"
#include "import/passwords.hpp"
#include "lib/data_file.hpp"

namespace tarnel::test {
namespace {

// Expected error when a client whose TLS mode is already settled meets a server that refuses AUTH
// TLS; two tests below check the login stops there.
constexpr const char* kTlsNowRefused =
    "Le serveur refuse désormais le FTPS. Repasser ce client en FTP simple dans ses réglages.";

// The password key is always present: a set optional stands for a typed password, and null means
// nothing typed, so the stored password, if any, is used.
Json args_of(const std::string& id, std::optional<std::string> password) {
  Json a = {{"clientId", id}, {"password", nullptr}};
  if (password) a["password"] = *password;
  return a;
}

// With the clients file removed, lookup answers the same not-found text as with a list that lacks
// the id; the "C1" case shows ids are matched case-sensitively against "c1".
TEST(FtpConnect, UnknownClientWithAndWithoutAListFile) {
  Harness h;
  std::filesystem::remove(data_file_path(kClientsFile));
  EXPECT_EQ(h.err("ftp_connect", args_of("nobody", "pw")), "Client introuvable");
  put_ftp_client("c1", 21, "aucun");
  EXPECT_EQ(h.err("ftp_connect", args_of("nobody", "pw")), "Client introuvable");
  EXPECT_EQ(h.err("ftp_connect", args_of("C1", "pw")), "Client introuvable");
}

// A truncated JSON list must surface its own read error, so a corrupt file is not mistaken for an
// unknown client.
TEST(FtpConnect, BrokenListGivesItsReadError) {
  Harness h;
  write_file_atomic(data_file_path(kClientsFile), "[{\"id\": ");
  auto text = h.err("ftp_connect", args_of("c1", "pw"));
  EXPECT_NE(text, "Client introuvable");
  EXPECT_FALSE(text.empty());
}

TEST(FtpConnect, NoPasswordAnywhereAsksForOneWithoutTouchingTheServer) {
  Harness h;
  Pyftpd server;
  put_ftp_client("nopw", server.port(), "aucun");
  // Nothing typed and nothing stored gives the MOT_DE_PASSE marker, and the empty command log
  // shows this is decided before any connection is opened.
  EXPECT_EQ(h.err("ftp_connect", args_of("nopw", std::nullopt)), "MOT_DE_PASSE");
  EXPECT_TRUE(server.commands().empty());
}

TEST(FtpConnect, RefusedPasswordMarkerDependsOnWhereItCameFrom) {
  Harness h;
  Pyftpd server;
  put_ftp_client("refused", server.port(), "aucun");
  // A typed password the server refuses gives MOT_DE_PASSE_REFUSE, while the same wrong password
  // coming from storage gives plain MOT_DE_PASSE, so the page can ask again.
  EXPECT_EQ(h.err("ftp_connect", args_of("refused", "wrong")), "MOT_DE_PASSE_REFUSE");
  EXPECT_FALSE(client_has_password("refused"));  // stored only after it worked
  set_client_password("refused", "wrong");
  EXPECT_EQ(h.err("ftp_connect", args_of("refused", std::nullopt)), "MOT_DE_PASSE");
  // The right one typed works and replaces the stored one.
  ftp_connect_ok(h, "refused");
  EXPECT_EQ(client_password("refused"), "pw-bob");
  h.ok("ftp_connect", args_of("refused", std::nullopt));
}

// A mode not determined yet falls back to plain FTP on a server that
// refuses TLS, on a second connection: the first one never logged in.
TEST(FtpConnect, AutomaticModeOnATlsLessServerFallsBackToPlainAndStoresIt) {
  // An empty stored mode is the automatic one; a server started without a certificate refuses AUTH
  // TLS.
  Harness h;
  Pyftpd server(Pyftpd::Options{.log_connects = true});  // no certificate: AUTH TLS is refused
  put_ftp_client("plain", server.port(), "");
  auto info = h.ok("ftp_connect", args_of("plain", "pw-bob"));
  EXPECT_EQ(info["tls"], "aucun");
  EXPECT_EQ(stored_ftp_tls("plain"), "aucun");
  EXPECT_EQ(client_password("plain"), "pw-bob");
  // Two CONNECT entries show the fallback opens a fresh connection: the first one is dropped right
  // after the refused AUTH TLS, before USER is sent.
  EXPECT_EQ(logged(server, 0, {"CONNECT", "AUTH", "USER", "PASS"}),
            (std::vector<std::string>{"CONNECT", "AUTH TLS", "CONNECT", "USER bob", "PASS ****"}));
  // The connection works, and the next one goes straight to plain FTP.
  EXPECT_EQ(h.ok("ftp_list", {{"conn", info["conn"]}, {"path", "/"}}), Json::array());
  // Only commands logged after this count are checked, so the absence of AUTH proves the stored
  // "aucun" skips the TLS attempt.
  auto before = server.commands().size();
  EXPECT_EQ(h.ok("ftp_connect", args_of("plain", std::nullopt))["tls"], "aucun");
  EXPECT_TRUE(logged(server, before, {"AUTH"}).empty());
}

// A mode chosen by the user or settled by an earlier connection never falls
// back: nothing of the login goes out.
TEST(FtpConnect, DeterminedTlsModesRefuseATlsLessServer) {
  // For both settled modes the refusal leaves the stored mode as it was, stores no password, and
  // the log ends at AUTH TLS, so the password never travels in clear.
  for (const char* mode : {"verifie", "sans-verif"}) {
    SCOPED_TRACE(mode);
    Harness h;
    Pyftpd server(Pyftpd::Options{.log_connects = true});
    put_ftp_client("strict", server.port(), mode);
    EXPECT_EQ(h.err("ftp_connect", args_of("strict", "pw-bob")), kTlsNowRefused);
    EXPECT_EQ(stored_ftp_tls("strict"), mode);
    EXPECT_FALSE(client_has_password("strict"));
    EXPECT_EQ(logged(server, 0, {"CONNECT", "AUTH", "USER", "PASS"}),
              (std::vector<std::string>{"CONNECT", "AUTH TLS"}));
  }
}

// A certificate that passes verification settles the mode as "verifie" and keeps no pin, since
// pins are only checked for certificates accepted without verification.
TEST(FtpConnect, AutomaticModeOnAVerifiedServerStoresVerifie) {
  Harness h;
  Pyftpd server(Pyftpd::Options{.tls = "signed"});
  put_ftp_client("ca", server.port(), "");
  auto info = h.ok("ftp_connect", args_of("ca", "pw-bob"));
  EXPECT_EQ(info["tls"], "verifie");
  EXPECT_EQ(stored_ftp_tls("ca"), "verifie");
  EXPECT_EQ(client_password("ca"), "pw-bob");
  EXPECT_FALSE(ftp::cert_pin("ca"));
}

TEST(FtpConnect, VerifiedClientWhoseServerDroppedTlsHasNoFallback) {
  Harness h;
  // auth_reply 500 makes a server that does have a certificate refuse AUTH TLS, as if it had
  // dropped TLS.
  Pyftpd server(Pyftpd::Options{.tls = "signed", .auth_reply = 500});
  put_ftp_client("dropped", server.port(), "verifie");
  EXPECT_EQ(h.err("ftp_connect", args_of("dropped", "pw-bob")), kTlsNowRefused);
  EXPECT_EQ(stored_ftp_tls("dropped"), "verifie");
  EXPECT_TRUE(logged(server, 0, {"USER", "PASS"}).empty());
}

TEST(FtpConnect, UnverifiedCertificateNeedsConsentAndIsPinned) {
  Harness h;
  Pyftpd self(Pyftpd::Options{.tls = "self"});
  put_ftp_client("self", self.port(), "");
  // An unverified certificate is refused with "CERTIFICAT:" followed by non-empty text for the
  // consent prompt, and the mode stays empty until the user answers.
  auto text = h.err("ftp_connect", args_of("self", "pw-bob"));
  EXPECT_EQ(text.rfind("CERTIFICAT:", 0), 0u) << text;
  EXPECT_GT(text.size(), std::string("CERTIFICAT:").size());
  EXPECT_EQ(stored_ftp_tls("self"), "");

  // The user says yes.
  h.ok("client_set_ftp_tls", {{"clientId", "self"}, {"mode", "sans-verif"}});
  auto info = h.ok("ftp_connect", args_of("self", "pw-bob"));
  EXPECT_EQ(info["tls"], "sans-verif");
  EXPECT_EQ(stored_ftp_tls("self"), "sans-verif");
  EXPECT_EQ(ftp::cert_pin("self"), fingerprint_of(Certs::get().self_cert));
  // The pin never reaches the page's records.
  EXPECT_EQ(h.ok("clients_list").dump().find(fingerprint_of(Certs::get().self_cert)), std::string::npos);

  // The same address now shows another certificate.
  Pyftpd other(Pyftpd::Options{.tls = "other"});
  // The client is moved to another server under the same id with the mode already accepted, so the
  // stored pin no longer matches and the login is refused before USER or PASS.
  put_ftp_client("self", other.port(), "sans-verif");
  EXPECT_EQ(h.err("ftp_connect", args_of("self", "pw-bob")),
            std::string("CERTIFICAT:") + ftp::kCertificateChangedText);
  EXPECT_TRUE(logged(other, 0, {"USER", "PASS"}).empty());

  // A new yes accepts the new certificate.
  h.ok("client_set_ftp_tls", {{"clientId", "self"}, {"mode", "sans-verif"}});
  EXPECT_EQ(h.ok("ftp_connect", args_of("self", "pw-bob"))["tls"], "sans-verif");
  EXPECT_EQ(ftp::cert_pin("self"), fingerprint_of(Certs::get().other_cert));

  // Editing other fields keeps the pin; deleting the client drops it.
  Json edited = h.ok("clients_list")[0];
  edited["name"] = "Renamed";
  h.ok("client_save", {{"client", edited}, {"password", nullptr}});
  EXPECT_TRUE(ftp::cert_pin("self"));
  edited["ftp_tls"] = "verifie";
  h.ok("client_save", {{"client", edited}, {"password", nullptr}});
  EXPECT_FALSE(ftp::cert_pin("self"));
  h.ok("client_set_ftp_tls", {{"clientId", "self"}, {"mode", "sans-verif"}});
  ftp_connect_ok(h, "self");
  EXPECT_TRUE(ftp::cert_pin("self"));
  // Deleting the client also removes its pin.
  h.ok("client_delete", {{"clientId", "self"}});
  EXPECT_FALSE(ftp::cert_pin("self"));
}

TEST(FtpConnect, RootIsThePathOrTheServersCurrentFolder) {
  struct Case {
    std::string path, root;
    bool pwd;
  };
  // A configured path is taken as the root without asking the server; an empty path sends one PWD,
  // and this test server answers "/".
  for (const Case& c : {Case{"/var/www", "/var/www", false}, Case{"", "/", true}}) {
    SCOPED_TRACE(c.path);
    Harness h;
    Pyftpd server;
    put_ftp_client("root", server.port(), "aucun", c.path);
    auto info = h.ok("ftp_connect", args_of("root", "pw-bob"));
    EXPECT_EQ(info["root"], c.root);
    EXPECT_EQ(logged(server, 0, {"PWD"}).size(), c.pwd ? 1u : 0u);
  }
}

TEST(FtpConnect, IdsCountFromOneAndClosedIdsAnswerConnexionFermee) {
  Harness h;
  Pyftpd server;
  put_ftp_client("ids", server.port(), "aucun");
  // Connection ids start at 1 and are not reused after a disconnect: the second connection gets 2.
  EXPECT_EQ(ftp_connect_ok(h, "ids"), 1u);
  h.ok("ftp_disconnect", {{"conn", 1u}});
  EXPECT_EQ(ftp_connect_ok(h, "ids"), 2u);
  // One QUIT in the log shows ftp_disconnect ends the session politely.
  EXPECT_EQ(logged(server, 0, {"QUIT"}).size(), 1u);
  // Disconnecting an id that was never opened succeeds with null rather than failing.
  EXPECT_EQ(h.ok("ftp_disconnect", {{"conn", 77u}}), Json(nullptr));

  struct Case {
    const char* name;
    Json args;
  };
  // Every connection-bound command on the closed id 1 must answer "Connexion fermée" rather than
  // reach a server.
  const Case cases[] = {
      {"ftp_list", {{"conn", 1u}, {"path", "/"}}},
      {"ftp_read", {{"conn", 1u}, {"path", "/a"}}},
      {"ftp_read_part", {{"conn", 1u}, {"path", "/a"}, {"fin", false}}},
      {"ftp_read_bytes", {{"conn", 1u}, {"path", "/a"}}},
      {"ftp_write", {{"conn", 1u}, {"path", "/a"}, {"content", "x"}, {"encoding", "utf-8"}, {"expectedMtime", nullptr}}},
      {"ftp_create_file", {{"conn", 1u}, {"path", "/a"}}},
      {"ftp_create_dir", {{"conn", 1u}, {"path", "/a"}}},
      {"ftp_rename", {{"conn", 1u}, {"from", "/a"}, {"to", "/b"}}},
      {"ftp_delete", {{"conn", 1u}, {"path", "/a"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err(c.name, c.args), "Connexion fermée") << c.name;
  // The encoding is checked before the connection.
  EXPECT_EQ(h.err("ftp_write", {{"conn", 1u}, {"path", "/a"}, {"content", "prix : 5 €"}, {"encoding", "latin-1"},
                                {"expectedMtime", nullptr}}),
            "« € » n'existe pas en Latin-1.");
  // The open one still works.
  EXPECT_EQ(h.ok("ftp_list", {{"conn", 2u}, {"path", "/"}}), Json::array());
}

}  // namespace
}  // namespace tarnel::test
