// Saved passwords in the real keyring (gnome-keyring on a private bus).
#include "helpers.hpp"
#include "import/clients.hpp"
#include "import/passwords.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

Json sftp_client(const std::string& id) {
  return {{"id", id}, {"name", "Serveur"}, {"protocol", "sftp"}, {"host", "h"}, {"port", 22}};
}

const char* kPassword = "  pâss wörd ✓ with spaces ";

}  // namespace

TEST_F(ClientsTest, SavePasswordStoresKeepsAndForgets) {
  const std::string id = "pw:save";
  h.ok("client_save", {{"client", sftp_client(id)}, {"password", kPassword}});
  EXPECT_EQ(keyring_lookup("tarnel", id), std::string(kPassword));
  EXPECT_EQ(client_password(id), std::string(kPassword));
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", id}}), true);
  // Null keeps the stored password.
  h.ok("client_save", {{"client", sftp_client(id)}, {"password", nullptr}});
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
  EXPECT_FALSE(any_file_contains(data_dir(), "Zq7-unique-secret"));
  // The keyring keeps it encrypted at rest.
  auto keyrings = std::filesystem::path(getenv("XDG_DATA_HOME")) / "keyrings";
  ASSERT_TRUE(std::filesystem::is_directory(keyrings));
  EXPECT_FALSE(any_file_contains(keyrings, "Zq7-unique-secret"));
  EXPECT_EQ(keyring_lookup("tarnel", "pw:file"), std::string("Zq7-unique-secret"));
}

TEST_F(ClientsTest, LegacyPasswordMovesOnFirstLookup) {
  keyring_store("quil-vane", "pw:old", "from-before");
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", "pw:old"}}), true);
  EXPECT_EQ(keyring_lookup("tarnel", "pw:old"), std::string("from-before"));
  EXPECT_EQ(keyring_lookup("quil-vane", "pw:old"), std::nullopt);
  EXPECT_EQ(client_password("pw:old"), std::string("from-before"));
}

TEST_F(ClientsTest, ForgetAndDeleteClearBothServicesAndNeverFail) {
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
  ASSERT_EQ(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  Harness h;
  auto e = h.err("client_save", {{"client", sftp_client("pw:nobus")}, {"password", "NoBus-secret-1"}});
  EXPECT_EQ(e.rfind("Trousseau du système (Secret Service) indisponible : ", 0), 0u) << e;
  // The list itself was written; nothing holds the password.
  EXPECT_EQ(h.ok("clients_list").size(), 1u);
  EXPECT_FALSE(any_file_contains(data_dir(), "NoBus-secret-1"));
  EXPECT_EQ(h.ok("client_has_password", {{"clientId", "pw:nobus"}}), false);
  EXPECT_EQ(h.ok("client_forget_password", {{"clientId", "pw:nobus"}}), Json(nullptr));
  EXPECT_EQ(client_password("pw:nobus"), std::nullopt);
}

TEST_F(ClientsTest, NoSecretServiceFailsClearly) {
  auto r = run_self("ClientsChild.DISABLED_WithoutBus",
                    {{"DBUS_SESSION_BUS_ADDRESS", ""}, {"DISPLAY", ""}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("NoBus-secret-1"), std::string::npos);
}
