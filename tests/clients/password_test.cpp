// Saved passwords in the real keyring (gnome-keyring on a private bus).
#include "helpers.hpp"
#include "import/clients.hpp"
#include "import/passwords.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Only the id varies between the tests that use this client, so each test works on its own keyring
// entry and does not disturb the others.
Json sftp_client(const std::string& id) {
  return {{"id", id}, {"name", "Serveur"}, {"protocol", "sftp"}, {"host", "h"}, {"port", 22}};
}

// The leading, inner and trailing spaces, the accented letters and the check mark show that the
// keyring returns the text exactly as given, with no trimming and no loss of non-ASCII characters.
const char* kPassword = "  pâss wörd ✓ with spaces ";

}  // namespace

TEST_F(ClientsTest, SavePasswordStoresKeepsAndForgets) {
  const std::string id = "pw:save";
  // The save stores the password under the service "tarnel". The three checks read it back three
  // ways: straight from the keyring, through the program's own lookup, and through the page's
  // command.
  h.ok("client_save", {{"client", sftp_client(id)}, {"password", kPassword}});
  EXPECT_EQ(keyring_lookup("tarnel", id), std::string(kPassword));
  EXPECT_EQ(client_password(id), std::string(kPassword));
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", id}}), true);
  // Null keeps the stored password.
  h.ok("client_save", {{"client", sftp_client(id)}, {"password", nullptr}});
  // A save whose arguments have no "password" key acts like the explicit null above: the stored
  // text stays.
  h.ok("client_save", {{"client", sftp_client(id)}});
  EXPECT_EQ(client_password(id), std::string(kPassword));
  // Another text replaces it.
  h.ok("client_save", {{"client", sftp_client(id)}, {"password", "second"}});
  EXPECT_EQ(keyring_lookup("tarnel", id), std::string("second"));
  // The empty text forgets it under both services.
  keyring_store("quil-vane", id, "legacy");
  h.ok("client_save", {{"client", sftp_client(id)}, {"password", ""}});
  EXPECT_EQ(keyring_lookup("tarnel", id), std::nullopt);
  EXPECT_EQ(keyring_lookup("quil-vane", id), std::nullopt);
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", id}}), false);
}

TEST_F(ClientsTest, PasswordNeverReachesAFile) {
  h.ok("client_save", {{"client", sftp_client("pw:file")}, {"password", "Zq7-unique-secret"}});
  // The marker text is unique, so a plain substring search over every file under the data folder
  // shows whether the password was written out in clear.
  EXPECT_FALSE(any_file_contains(data_dir(), "Zq7-unique-secret"));
  // The keyring keeps it encrypted at rest.
  auto keyrings = std::filesystem::path(getenv("XDG_DATA_HOME")) / "keyrings";
  // The directory must exist; otherwise the search below would pass without looking at any file.
  ASSERT_TRUE(std::filesystem::is_directory(keyrings));
  EXPECT_FALSE(any_file_contains(keyrings, "Zq7-unique-secret"));
  // The secret can still be read through the keyring. Its absence from the keyring's files
  // therefore comes from encryption, not from a lost entry.
  EXPECT_EQ(keyring_lookup("tarnel", "pw:file"), std::string("Zq7-unique-secret"));
}

TEST_F(ClientsTest, LegacyPasswordMovesOnFirstLookup) {
  keyring_store("quil-vane", "pw:old", "from-before");
  // One has-password query is enough to move the entry: afterwards it sits under "tarnel" and is
  // gone from "quil-vane".
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", "pw:old"}}), true);
  EXPECT_EQ(keyring_lookup("tarnel", "pw:old"), std::string("from-before"));
  EXPECT_EQ(keyring_lookup("quil-vane", "pw:old"), std::nullopt);
  EXPECT_EQ(client_password("pw:old"), std::string("from-before"));
}

TEST_F(ClientsTest, ForgetAndDeleteClearBothServicesAndNeverFail) {
  // An id with no password gives false and null, not an error, for both the query and the forget.
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", "pw:none"}}), false);
  EXPECT_EQ(h.ok("client_forget_password", {{"clientId", "pw:none"}}), Json(nullptr));
  keyring_store("tarnel", "pw:both", "a");
  keyring_store("quil-vane", "pw:both", "b");
  h.ok("client_forget_password", {{"clientId", "pw:both"}});
  EXPECT_EQ(keyring_lookup("tarnel", "pw:both"), std::nullopt);
  EXPECT_EQ(keyring_lookup("quil-vane", "pw:both"), std::nullopt);
  // Deleting an id that is not in the list still forgets its password.
  keyring_store("tarnel", "pw:ghost", "c");
  h.ok("client_delete", {{"clientId", "pw:ghost"}});
  EXPECT_EQ(keyring_lookup("tarnel", "pw:ghost"), std::nullopt);
}

// Run by NoSecretServiceFailsClearly in a child process without a session bus.
TEST(ClientsChild, DISABLED_WithoutBus) {
  // The test stops here unless the session-bus variable is absent, so it can pass only in the
  // environment its parent sets up.
  ASSERT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  Harness h;
  auto e = h.err("client_save", {{"client", sftp_client("pw:nobus")}, {"password", "NoBus-secret-1"}});
  // rfind with position 0 can only match at the start, so comparing the result with 0 tests that
  // the error begins with the keyring-unavailable text.
  EXPECT_EQ(e.rfind("Trousseau du système (Secret Service) indisponible : ", 0), 0u) << e;
  // The list itself was written; nothing holds the password.
  EXPECT_EQ(h.ok("clients_list").size(), 1u);
  EXPECT_FALSE(any_file_contains(data_dir(), "NoBus-secret-1"));
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", "pw:nobus"}}), false);
  EXPECT_EQ(h.ok("client_forget_password", {{"clientId", "pw:nobus"}}), Json(nullptr));
  EXPECT_EQ(client_password("pw:nobus"), std::nullopt);
  // An import whose password cannot be stored merges nothing.
  auto fz = fresh_dir("nobus") / "sitemanager.xml";
  // The site carries an encoded password, so the import has to reach the keyring and fails for
  // that reason alone.
  write_file(fz, "<FileZilla3><Servers><Server><Host>h</Host><Pass encoding=\"base64\">Tm9CdXMtc2VjcmV0LTI=</Pass>"
                 "</Server></Servers></FileZilla3>");
  e = h.err("import_file", {{"path", fz.string()}});
  EXPECT_EQ(e.rfind("Trousseau du système (Secret Service) indisponible : ", 0), 0u) << e;
  // The list still holds only the client saved above, because the failed import added none of its
  // sites.
  EXPECT_EQ(h.ok("clients_list").size(), 1u);
  // Keys need the store too.
  auto key = fresh_dir("nobus-key") / "id";
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()}).status, 0);
  e = h.err("ssh_key_import", {{"path", key.string()}});
  EXPECT_EQ(e.rfind("Trousseau du système (Secret Service) indisponible : ", 0), 0u) << e;
  EXPECT_EQ(h.ok("ssh_keys_list"), Json::array());
}

TEST_F(ClientsTest, NoSecretServiceFailsClearly) {
  // Runs this same test binary on the disabled child test with the bus and display variables
  // emptied, so the child cannot reach a keyring.
  auto r = run_self("ClientsChild.DISABLED_WithoutBus",
                    {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  // A zero status alone could come from a filter that matched nothing. The PASSED line for exactly
  // one test shows that the child test really ran.
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // No password given to the child may appear in its output, including its error messages.
  EXPECT_EQ(r.out.find("NoBus-secret"), std::string::npos);
}

// Run by SecretsNeverReachTheOutput in a child process whose whole output is
// kept: every path that handles a secret.
TEST(ClientsChild, DISABLED_HandleSecrets) {
  Harness h;
  // Each call in this test takes one path that handles a secret: a password save, a key import
  // with a wrong and then the right passphrase, a read of the public key, and an import of a site
  // with an encoded password.
  h.ok("client_save", {{"client", sftp_client("out:1")}, {"password", "Out-secret-pw"}});
  EXPECT_EQ(client_password("out:1"), std::string("Out-secret-pw"));
  auto dir = fresh_dir("out");
  auto key = dir / "id";
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-a", "4", "-N", "Out-secret-phrase", "-f",
                 key.string()}).status, 0);
  // The wrong passphrase has to fail. The parent then checks that neither the phrase nor any error
  // text about it was printed.
  h.err("ssh_key_import", {{"path", key.string()}, {"passphrase", "Out-secret-wrong"}});
  auto info = h.ok("ssh_key_import", {{"path", key.string()}, {"passphrase", "Out-secret-phrase"}});
  h.ok("ssh_key_public", {{"id", info["id"]}});
  write_file(dir / "fz.xml", "<FileZilla3><Servers><Server><Host>h</Host><Pass encoding=\"base64\">"
                             "T3V0LXNlY3JldC1meg==</Pass></Server></Servers></FileZilla3>");
  h.ok("import_file", {{"path", (dir / "fz.xml").string()}});
}

TEST_F(ClientsTest, SecretsNeverReachTheOutputOrTheDataFolder) {
  auto r = run_self("ClientsChild.DISABLED_HandleSecrets");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  // Every secret the child used begins with "Out-secret". "PRIVATE KEY" would catch a private
  // key's armour text, whether printed or copied into the data folder.
  for (const char* secret : {"Out-secret", "PRIVATE KEY"}) {
    EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
    EXPECT_FALSE(any_file_contains(data_dir(), secret)) << secret;
  }
  // The child and the parent share the keyring, so the password the child's import stored under
  // the imported site's id can be read back here.
  EXPECT_EQ(keyring_lookup("tarnel", "filezilla:/h"), std::string("Out-secret-fz"));
}
