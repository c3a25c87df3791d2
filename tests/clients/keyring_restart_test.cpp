// The keyring daemon restarted under a running core, as a desktop restarts
// it: the core's session with the old daemon is gone, and each kind of call
// (a password read, a key read, a save, a removal) made first after the
// restart still reaches the keyring.
#include <functional>

#include "helpers.hpp"
#include "import/passwords.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

Json restart_client(const std::string& id) {
  return {{"id", id}, {"name", "Serveur"}, {"protocol", "sftp"}, {"host", "h"}, {"port", 22}};
}

}  // namespace

TEST_F(ClientsTest, AKeyringRestartedUnderTheCoreStaysReadableAndWritable) {
  h.ok("client_save", {{"client", restart_client("kr:kept")}, {"password", "kept-before"}});
  h.ok("client_save", {{"client", restart_client("kr:gone")}, {"password", "forgotten-after"}});
  auto key = fresh_dir("kr-key") / "id_ed25519";
  ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "kr@box", "-f", key.string()}).status, 0);
  auto info = h.ok("ssh_key_import", {{"path", key.string()}});
  const std::string key_id = info["id"];
  const Json public_line = h.ok("ssh_key_public", {{"id", key_id}});
  // The core has a session with the first daemon.
  ASSERT_EQ(client_password("kr:kept"), std::string("kept-before"));

  struct Case {
    const char* name;
    std::function<void()> first_call;
  };
  const Case cases[] = {
      {"password read",
       [&] {
         EXPECT_EQ(client_password("kr:kept"), std::string("kept-before"));
         EXPECT_EQ(h.ok("client_has_password", {{"clientId", "kr:kept"}}), true);
       }},
      {"stored key read", [&] { EXPECT_EQ(h.ok("ssh_key_public", {{"id", key_id}}), public_line); }},
      {"password saved",
       [&] {
         h.ok("client_save", {{"client", restart_client("kr:new")}, {"password", "saved-after"}});
         EXPECT_EQ(keyring_lookup("tarnel", "kr:new"), std::string("saved-after"));
       }},
      {"key imported",
       [&] {
         auto other = fresh_dir("kr-key2") / "id_ecdsa";
         EXPECT_EQ(run({"ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", other.string()}).status, 0);
         auto added = h.ok("ssh_key_import", {{"path", other.string()}});
         if (!added.is_object()) {
           ADD_FAILURE() << added;
           return;
         }
         EXPECT_TRUE(keyring_lookup("tarnel", "cle:" + added.value("id", "")).has_value());
         EXPECT_EQ(h.ok("ssh_keys_list").size(), 2u);
       }},
      {"password forgotten",
       [&] {
         h.ok("client_forget_password", {{"clientId", "kr:gone"}});
         EXPECT_EQ(keyring_lookup("tarnel", "kr:gone"), std::nullopt);
       }},
  };
  // The cases' own checks are never fatal: a fatal failure here is the restart's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_keyring();
    if (HasFatalFailure()) return;
    c.first_call();
  }
  // What was stored before the restarts is still there, unchanged.
  EXPECT_EQ(keyring_lookup("tarnel", "kr:kept"), std::string("kept-before"));
}
