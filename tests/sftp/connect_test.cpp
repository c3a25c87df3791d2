// sftp_connect and sftp_disconnect against real servers: ids, failure texts,
// the server key check and every authentication path.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "import/keys.hpp"
#include "import/passwords.hpp"
#include "platform/folders.hpp"
#include "sftp/client_connect.hpp"
#include "sftp/known_hosts.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

fs::path sfs_home() { return fs::path(folders::home_folder()); }

Json connect_args(const std::string& id, std::optional<std::string> pw = std::nullopt) {
  Json a = Json::object();
  a["clientId"] = id;
  a["password"] = pw ? Json(*pw) : Json(nullptr);
  return a;
}

TEST(Connect, IdsCountFromOneAndAFailedConnectTakesNone) {
  Sshd d;
  Profile prof;
  put_client("k", "Serveur clé", d.port(), d.user(), KeySet::get().user_ed25519.string(), d.root().string());
  Harness h;
  auto first = h.ok("sftp_connect", connect_args("k"));
  EXPECT_EQ(first.dump(), R"({"conn":1,"root":")" + d.root().string() + R"("})");
  EXPECT_EQ(h.err("sftp_connect", connect_args("absent")), "Client introuvable");
  EXPECT_EQ(h.ok("sftp_connect", connect_args("k"))["conn"], 2);

  Json list = {{"conn", 1u}, {"path", d.root().string()}};
  h.ok("sftp_list", list);
  EXPECT_TRUE(h.ok("sftp_disconnect", {{"conn", 1u}}).is_null());
  EXPECT_EQ(h.err("sftp_list", list), "Connexion fermée");
  EXPECT_TRUE(h.ok("sftp_disconnect", {{"conn", 1u}}).is_null());
  EXPECT_EQ(h.err("sftp_read", {{"conn", 77u}, {"path", "/x"}}), "Connexion fermée");
  EXPECT_TRUE(statuses(h).empty());
}

TEST(Connect, RootIsTheLoginFolderOrTheStoredPathAsIs) {
  Sshd d;
  Profile prof;
  auto key = KeySet::get().user_ed25519.string();
  put_client("empty", "a", d.port(), d.user(), key, "");
  put_client("missing", "b", d.port(), d.user(), key, "/no/such/folder");
  Harness h;
  auto r = h.ok("sftp_connect", connect_args("empty"));
  EXPECT_FALSE(r["root"].get<std::string>().empty());
  EXPECT_EQ(r["root"].get<std::string>()[0], '/');
  EXPECT_EQ(h.ok("sftp_connect", connect_args("missing"))["root"], "/no/such/folder");
}

TEST(Connect, FailureTexts) {
  Profile prof;
  ShortLimits fast(400);
  auto closed_port = free_port();
  Proxy silent(closed_port);
  silent.control("blackhole");
  put_client("caps", "c", 22, "u", std::nullopt, "", "SFTP");
  put_client("ftp", "f", 21, "u", std::nullopt, "", "ftp");
  put_client("refused", "r", closed_port, "u", std::nullopt);
  put_client("silent", "s", silent.port(), "u", std::nullopt);
  Harness h;
  EXPECT_EQ(h.err("sftp_connect", connect_args("nobody")), "Client introuvable");
  EXPECT_EQ(h.err("sftp_connect", connect_args("caps")), "Ce client n'est pas en SFTP.");
  EXPECT_EQ(h.err("sftp_connect", connect_args("ftp")), "Ce client n'est pas en SFTP.");
  EXPECT_EQ(h.err("sftp_connect", connect_args("refused")),
            "Connexion à 127.0.0.1:" + std::to_string(closed_port) + " impossible : Connection refused");
  EXPECT_EQ(h.err("sftp_connect", connect_args("silent")),
            "127.0.0.1:" + std::to_string(silent.port()) +
                " ne répond pas (15 s). Vérifie l'adresse et le port. Un pare-feu, ou une adresse IP bannie "
                "après des échecs de connexion (fail2ban), produit aussi ce silence.");
}

// A key's public line without its comment: type and base64.
std::string host_pub(const fs::path& key) {
  std::stringstream ss(KeySet::pub(key));
  std::string type, blob;
  ss >> type >> blob;
  return type + " " + blob;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

TEST(Connect, EndingAConnectionTellsTheServer) {
  Sshd d;
  Profile prof;
  Proxy p(d.port());
  put_client("k", "k", d.port(), d.user(), KeySet::get().user_ed25519.string(), d.root().string());
  put_client("stale", "s", p.port(), d.user(), KeySet::get().user_ed25519.string());
  // A key of the same type recorded for the proxy's address: refused before
  // authentication.
  write_file(prof.known_hosts(), "[127.0.0.1]:" + std::to_string(p.port()) + " " +
                                     host_pub(KeySet::get().user_other) + "\n");
  Harness h;
  auto conn = h.ok("sftp_connect", connect_args("k"))["conn"].get<std::uint32_t>();
  h.ok("sftp_list", {{"conn", conn}, {"path", d.root().string()}});
  h.ok("sftp_disconnect", {{"conn", conn}});
  EXPECT_NE(h.err("sftp_connect", connect_args("stale")).find("Unknown server key"), std::string::npos);
  // The server reads a goodbye from each, not a connection cut short.
  EXPECT_TRUE(pump_until([&] { return count(d.log(), "Received disconnect from 127.0.0.1") >= 2; },
                         std::chrono::seconds(30)))
      << d.log();
  // The only connections cut short are the fixture's probes of the port,
  // which never spoke SSH.
  EXPECT_EQ(count(d.log(), "Connection closed by 127.0.0.1"), count(d.log(), "kex_exchange_identification"))
      << d.log();
}

// ---- server key ----

// The ports test servers are given: two processes choosing at the same time
// never get the same one, and none lies in the range the kernel hands out to
// outgoing connections and port-0 servers (which could take it before the
// server binds it).
TEST(TestPorts, TwoProcessesNeverShareAPortAndTheKernelsRangeIsLeftAlone) {
  int lo = 0, hi = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
  int ports[2], done[2];
  ASSERT_EQ(pipe(ports), 0);
  ASSERT_EQ(pipe(done), 0);
  constexpr int kEach = 40;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(ports[0]);
    close(done[1]);
    for (int i = 0; i < kEach; ++i) {
      const std::uint16_t p = free_port();
      if (write(ports[1], &p, sizeof p) != sizeof p) _exit(1);
    }
    close(ports[1]);
    char c;
    (void)!read(done[0], &c, 1);  // holds its ports until the parent has chosen
    _exit(0);
  }
  close(ports[1]);
  close(done[0]);
  std::set<std::uint16_t> mine;
  for (int i = 0; i < kEach; ++i) mine.insert(free_port());
  std::set<std::uint16_t> theirs;
  std::uint16_t p;
  while (read(ports[0], &p, sizeof p) == sizeof p) theirs.insert(p);
  close(ports[0]);
  close(done[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(mine.size(), static_cast<std::size_t>(kEach));
  EXPECT_EQ(theirs.size(), static_cast<std::size_t>(kEach));
  for (auto q : mine) {
    EXPECT_FALSE(theirs.count(q)) << q;
    EXPECT_TRUE(q < lo || q > hi) << q;
  }
  for (auto q : theirs) EXPECT_TRUE(q < lo || q > hi) << q;
}

TEST(KnownHosts, FirstConnectLearnsTheExactLineThenTheSameKeyPasses) {
  Sshd d({{KeySet::get().host_ed25519}});
  Profile prof;
  put_client("k", "k", d.port(), d.user(), KeySet::get().user_ed25519.string());
  Harness h;
  h.ok("sftp_connect", connect_args("k"));
  auto line = "[127.0.0.1]:" + std::to_string(d.port()) + " " + host_pub(KeySet::get().host_ed25519) + "\n";
  EXPECT_EQ(read_file(prof.known_hosts()), "\n" + line);
  EXPECT_EQ(fs::status(prof.known_hosts().parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  h.ok("sftp_connect", connect_args("k"));
  EXPECT_EQ(read_file(prof.known_hosts()), "\n" + line);
  // OpenSSH's own client accepts the line.
  std::string out;
  EXPECT_EQ(run_command({"ssh-keygen", "-F", "[127.0.0.1]:" + std::to_string(d.port()), "-f",
                         prof.known_hosts().string()}, &out), 0) << out;
}

// The key's fingerprint as OpenSSH's own tools show it.
std::string ssh_fingerprint(const fs::path& key) {
  std::string out;
  EXPECT_EQ(run_command({"ssh-keygen", "-l", "-E", "sha256", "-f", key.string() + ".pub"}, &out), 0) << out;
  std::stringstream ss(out);
  std::string bits, fp;
  ss >> bits >> fp;
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u) << out;
  return fp;
}

TEST(KnownHosts, ChangedKeyIsRefusedWithItsFingerprintEvenWhenAnotherLineMatches) {
  Sshd d({{KeySet::get().host_ed25519}});
  Profile prof;
  auto field = "[127.0.0.1]:" + std::to_string(d.port());
  // A stale ed25519 key first, the real one after it.
  write_file(prof.known_hosts(), field + " " + host_pub(KeySet::get().user_other) + "\n" + field + " " +
                                     host_pub(KeySet::get().host_ed25519) + "\n");
  auto before = read_file(prof.known_hosts());
  put_client("k", "k", d.port(), d.user(), KeySet::get().user_ed25519.string());
  Harness h;
  EXPECT_EQ(h.err("sftp_connect", connect_args("k")),
            "Connexion à 127.0.0.1:" + std::to_string(d.port()) + " impossible : Unknown server key : la clé " +
                "ssh-ed25519 (" + ssh_fingerprint(KeySet::get().host_ed25519) +
                ") du serveur n'est pas celle que known_hosts enregistre pour " + field + ".");
  EXPECT_EQ(read_file(prof.known_hosts()), before);
}

TEST(KnownHosts, KeyOfAnotherTypeIsRefusedUntilTheHostsOldLinesAreRemoved) {
  const auto& keys = KeySet::get();
  Sshd ed({{keys.host_ed25519}});
  Sshd ecdsa({{keys.host_ecdsa}});
  Profile prof;
  // One address for both servers: the proxy sends new connections to the
  // one it is told, as anyone between the program and a server could.
  Proxy p(ed.port());
  auto field = "[127.0.0.1]:" + std::to_string(p.port());
  put_client("k", "k", p.port(), ed.user(), keys.user_ed25519.string());
  Harness h;
  // First connection: no line for the host, the key is learned.
  h.ok("sftp_connect", connect_args("k"));
  const auto learned = "\n" + field + " " + host_pub(keys.host_ed25519) + "\n";
  ASSERT_EQ(read_file(prof.known_hosts()), learned);

  p.control("target " + std::to_string(ecdsa.port()));
  const auto command = "ssh-keygen -f \"" + prof.known_hosts().string() + "\" -R \"" + field + "\"";
  EXPECT_EQ(h.err("sftp_connect", connect_args("k")),
            "Connexion à 127.0.0.1:" + std::to_string(p.port()) + " impossible : Unknown server key : la clé " +
                "ecdsa-sha2-nistp256 (" + ssh_fingerprint(keys.host_ecdsa) + ") du serveur n'est pas dans " +
                "known_hosts, qui n'a pour " + field + " que des clés ssh-ed25519. Pour l'accepter, retirer les " +
                "anciennes lignes de cet hôte (" + command + ") puis se reconnecter.");
  EXPECT_EQ(read_file(prof.known_hosts()), learned);

  // The command the text gives does what it says: the next connection
  // learns the new key.
  std::string out;
  ASSERT_EQ(run_command({"ssh-keygen", "-f", prof.known_hosts().string(), "-R", field}, &out), 0) << out;
  h.ok("sftp_connect", connect_args("k"));
  EXPECT_NE(read_file(prof.known_hosts()).find(field + " " + host_pub(keys.host_ecdsa) + "\n"), std::string::npos);
}

TEST(KnownHosts, RecordedTypesAreOfferedFirst) {
  // Only an RSA key recorded, and the server offers RSA among others: the
  // recorded type is asked for, so nothing is learned or refused.
  Sshd d;
  Profile prof;
  auto field = "[127.0.0.1]:" + std::to_string(d.port());
  write_file(prof.known_hosts(), field + " " + host_pub(KeySet::get().host_rsa));  // no final LF
  put_client("k", "k", d.port(), d.user(), KeySet::get().user_ed25519.string());
  Harness h;
  h.ok("sftp_connect", connect_args("k"));
  EXPECT_EQ(read_file(prof.known_hosts()), field + " " + host_pub(KeySet::get().host_rsa));
}

TEST(KnownHosts, HashedNamesMatchAndAnUnreadableFileRefuses) {
  Sshd d({{KeySet::get().host_ed25519}});
  Profile prof;
  put_client("k", "k", d.port(), d.user(), KeySet::get().user_ed25519.string());
  auto field = "[127.0.0.1]:" + std::to_string(d.port());
  write_file(prof.known_hosts(), field + " " + host_pub(KeySet::get().user_other) + "\n");
  std::string out;
  ASSERT_EQ(run_command({"ssh-keygen", "-H", "-f", prof.known_hosts().string()}, &out), 0) << out;
  ASSERT_EQ(read_file(prof.known_hosts()).rfind("|1|", 0), 0u);
  Harness h;
  // The hashed line names this host with another key of the same type.
  EXPECT_NE(h.err("sftp_connect", connect_args("k")).find("Unknown server key"), std::string::npos);

  fs::remove_all(prof.known_hosts().parent_path());
  fs::create_directories(prof.known_hosts());  // a folder where the file should be
  EXPECT_NE(h.err("sftp_connect", connect_args("k")).find("Unknown server key"), std::string::npos);
}

TEST(KnownHosts, LineFormatForPort22AndHostPatterns) {
  namespace kh = sftp::known_hosts;
  EXPECT_EQ(kh::host_field("example.org", 22), "example.org");
  EXPECT_EQ(kh::host_field("10.0.0.1", 2222), "[10.0.0.1]:2222");
  auto dir = fresh_dir("kh");
  auto file = dir / ".ssh" / "known_hosts";
  ASSERT_TRUE(kh::learn(file, "example.org", "ssh-ed25519", "AAAA"));
  EXPECT_EQ(read_file(file), "\nexample.org ssh-ed25519 AAAA\n");
  write_file(file, "*.example.org,!bad.example.org ssh-ed25519 KEY1\n");
  EXPECT_EQ(kh::check(file, "www.example.org", "ssh-ed25519", "KEY1"), kh::Check::Match);
  EXPECT_EQ(kh::check(file, "bad.example.org", "ssh-ed25519", "KEY2"), kh::Check::NotRecorded);
  EXPECT_EQ(kh::check(file, "www.example.org", "ssh-ed25519", "KEY2"), kh::Check::Changed);
  EXPECT_EQ(kh::check(file, "www.example.org", "ssh-rsa", "KEY2"), kh::Check::OtherTypes);
  EXPECT_EQ(kh::check(dir / "none", "x", "ssh-rsa", "K"), kh::Check::NotRecorded);
  // Brackets of the [host]:port form are not pattern classes.
  write_file(file, "[10.0.0.1]:2222 ssh-ed25519 KEY1\n");
  EXPECT_EQ(kh::check(file, "[10.0.0.1]:2222", "ssh-ed25519", "KEY1"), kh::Check::Match);
  EXPECT_EQ(kh::check(file, "1", "ssh-ed25519", "KEY2"), kh::Check::NotRecorded);
}

// ---- authentication ----

TEST(Auth, AgentThenDefaultKeysThenPasswordMarkers) {
  Sshd d;
  Profile prof;
  auto home = fs::path(folders::home_folder());
  const auto& keys = KeySet::get();
  // No key, no agent, no default key, no password.
  put_client("none", "n", d.port(), d.user(), std::nullopt);
  put_client("protected", "p", d.port(), d.user(), keys.user_protected.string());
  put_client("shortprefix", "s", d.port(), d.user(), "trousse");
  Harness h;
  unsetenv("SSH_AUTH_SOCK");
  EXPECT_EQ(h.err("sftp_connect", connect_args("none")), "MOT_DE_PASSE");
  EXPECT_EQ(h.err("sftp_connect", connect_args("protected")), "MOT_DE_PASSE");
  EXPECT_EQ(h.err("sftp_connect", connect_args("shortprefix")), "MOT_DE_PASSE");
  EXPECT_EQ(d.log().find("Failed password"), std::string::npos);

  // A default key file in HOME/.ssh.
  fs::create_directories(home / ".ssh");
  fs::copy_file(keys.user_ecdsa, home / ".ssh" / "id_ecdsa", fs::copy_options::overwrite_existing);
  h.ok("sftp_connect", connect_args("none"));
  {
    // An agent whose only key is refused: the default key files are not tried.
    Agent agent;
    agent.add(keys.user_other);
    EXPECT_EQ(h.err("sftp_connect", connect_args("none")), "MOT_DE_PASSE");
    agent.add(keys.user_rsa);
    h.ok("sftp_connect", connect_args("none"));
  }
  {
    // An empty agent is unavailable: the default key files follow.
    Agent agent;
    h.ok("sftp_connect", connect_args("none"));
  }
  fs::remove(home / ".ssh" / "id_ecdsa");
  // Key files in PEM form are read.
  put_client("pem", "p", d.port(), d.user(), keys.user_pem_rsa.string());
  h.ok("sftp_connect", connect_args("pem"));
}

TEST(Auth, TypedPasswordIsSavedOnlyWhenAccepted) {
  AsyncSshd srv({"--password", "alice:pw-alice"});
  Profile prof;
  unsetenv("SSH_AUTH_SOCK");
  put_client("pw", "Mot de passe", srv.port(), "alice", std::nullopt);
  client_forget_password("pw");
  Harness h;
  EXPECT_EQ(h.err("sftp_connect", connect_args("pw")), "MOT_DE_PASSE");
  EXPECT_EQ(h.err("sftp_connect", connect_args("pw", "wrong")), "MOT_DE_PASSE_REFUSE");
  EXPECT_FALSE(client_password("pw"));
  EXPECT_EQ(h.err("sftp_connect", connect_args("pw", "")), "MOT_DE_PASSE_REFUSE");
  h.ok("sftp_connect", connect_args("pw", "pw-alice"));
  EXPECT_EQ(client_password("pw"), "pw-alice");
  // Now the saved password serves.
  h.ok("sftp_connect", connect_args("pw"));
  // A saved password that is refused answers MOT_DE_PASSE and stays saved.
  set_client_password("pw", "stale");
  EXPECT_EQ(h.err("sftp_connect", connect_args("pw")), "MOT_DE_PASSE");
  EXPECT_EQ(client_password("pw"), "stale");
  client_forget_password("pw");
  // Nothing of it in a file under the test's home.
  std::string out;
  run_command({"grep", "-rl", "pw-alice", fs::path(folders::home_folder()).string(), prof.dir().string()}, &out);
  EXPECT_EQ(out, "");
}

struct KbdCase {
  const char* rounds;
  bool accepted;
};

TEST(Auth, KeyboardInteractiveAnswersAtMostThreeRounds) {
  Profile prof;
  unsetenv("SSH_AUTH_SOCK");
  const KbdCase cases[] = {{"1", true}, {"0,1", true}, {"2,1,4", true}, {"1,1,1,1", false}};
  for (const auto& c : cases) {
    AsyncSshd srv({"--password", "bob:pw-bob", "--no-password-method", "--kbd-rounds", c.rounds});
    put_client("kbd", "k", srv.port(), "bob", std::nullopt);
    Harness h;
    auto o = h.call("sftp_connect", connect_args("kbd", "pw-bob"));
    EXPECT_EQ(o.ok, c.accepted) << c.rounds << ": " << o.error;
    if (!c.accepted) {
      EXPECT_EQ(o.error, "MOT_DE_PASSE_REFUSE");
      auto log = srv.control("log");
      EXPECT_EQ(std::count(log.begin(), log.end(), 'A'), 3) << log;  // three KBDANSWER
    }
    client_forget_password("kbd");
  }
}

TEST(Auth, StepTimeOutTextsNameTheStep) {
  Profile prof;
  unsetenv("SSH_AUTH_SOCK");
  ShortLimits fast(3000, 300, 300, 3000);
  {
    AsyncSshd srv({"--password", "carl:pw", "--auth-delay", "2"});
    put_client("slow", "s", srv.port(), "carl", std::nullopt);
    Harness h;
    EXPECT_EQ(h.err("sftp_connect", connect_args("slow", "pw")),
              "127.0.0.1 ne répond plus pendant la vérification du mot de passe (délai dépassé).");
  }
  {
    AsyncSshd srv({"--password", "carl:pw", "--frozen"});
    put_client("nosftp", "s", srv.port(), "carl", std::nullopt);
    Harness h;
    EXPECT_EQ(h.err("sftp_connect", connect_args("nosftp", "pw")),
              "127.0.0.1 ne répond plus pendant l'ouverture de la session SFTP (le SFTP est peut-être "
              "désactivé sur ce serveur) (délai dépassé).");
    // The password was accepted before the SFTP open: it is saved.
    EXPECT_EQ(client_password("nosftp"), "pw");
    client_forget_password("nosftp");
  }
}

TEST(Auth, ClientResolutionFromTheSshConfiguration) {
  using sftp::ClientFields;
  ClientFields entry{"", "alias", "", "real.example.org", 2200, "cfguser", "", std::string("/k/alias")};
  ClientFields c{"id", "n", "sftp", "alias", 2222, "", "/srv", std::nullopt};
  auto t = sftp::resolve_target(c, entry);
  EXPECT_EQ(t.host, "real.example.org");
  EXPECT_EQ(t.port, 2222);  // the client's port, never the configuration's
  EXPECT_EQ(t.user, "cfguser");
  EXPECT_EQ(t.keys, std::vector<std::string>{"/k/alias"});
  c.user = "me";
  c.key_file = "";  // a key text, even empty, wins over the configuration's
  t = sftp::resolve_target(c, entry);
  EXPECT_EQ(t.user, "me");
  EXPECT_EQ(t.keys, std::vector<std::string>{""});
  c.user = "";
  c.host = "unknown";
  setenv("USER", "from-env", 1);
  EXPECT_EQ(sftp::resolve_target(c, std::nullopt).user, "from-env");
  EXPECT_EQ(sftp::resolve_target(c, std::nullopt).host, "unknown");
  unsetenv("USER");
  setenv("USERNAME", "from-username", 1);
  EXPECT_EQ(sftp::resolve_target(c, std::nullopt).user, "from-username");
  unsetenv("USERNAME");
  EXPECT_EQ(sftp::resolve_target(c, std::nullopt).user, "");
}

TEST(Auth, StoredKeyAndSshConfigurationAliasEndToEnd) {
  Sshd d;
  Profile prof;
  unsetenv("SSH_AUTH_SOCK");
  const auto& keys = KeySet::get();
  auto info = import_key(keys.user_rsa.string(), std::nullopt);
  put_client("stored", "s", d.port(), d.user(), "trousseau:" + info.id);
  put_client("unknownkey", "u", d.port(), d.user(), "trousseau:nope");
  Harness h;
  h.ok("sftp_connect", connect_args("stored"));
  EXPECT_EQ(h.err("sftp_connect", connect_args("unknownkey")), "MOT_DE_PASSE");
  // An alias of the user's SSH configuration: its HostName, User and
  // IdentityFile complete a client that names none.
  auto home = sfs_home();
  write_file(home / ".ssh" / "config", "Host monserveur\n  HostName 127.0.0.1\n  User " + d.user() +
                                           "\n  Port 1\n  IdentityFile " + keys.user_ecdsa.string() + "\n");
  put_client("alias", "a", d.port(), "", std::nullopt, "", "sftp", "monserveur");
  auto r = h.ok("sftp_connect", connect_args("alias"));
  EXPECT_TRUE(r.contains("root"));
  fs::remove(home / ".ssh" / "config");
}

}  // namespace
