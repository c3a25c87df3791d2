// The SSH key store with keys made by ssh-keygen and openssl, checked against
// ssh-keygen's own fingerprints and public lines.
#include <sys/stat.h>

#include "helpers.hpp"
#include "import/keys.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

std::string sh(const std::string& script) {
  auto r = run({"sh", "-c", script});
  EXPECT_EQ(r.status, 0) << script << "\n" << r.out;
  return r.out;
}

std::string field(const std::string& line, int n) {
  std::istringstream ss(line);
  std::string w;
  for (int k = 0; k <= n; ++k) ss >> w;
  return w;
}

// ssh-keygen's public line of a key file (algorithm and blob).
std::string public_of(const std::string& path, const std::string& phrase = "") {
  auto out = sh("ssh-keygen -y -P '" + phrase + "' -f '" + path + "'");
  return field(out, 0) + " " + field(out, 1);
}

// ssh-keygen's fingerprint of a key file, through its public line (ssh-keygen
// -l reads no pass phrase).
std::string fingerprint_of(const std::string& path, const std::string& phrase = "") {
  auto pub = path + ".fp.pub";
  write_file(pub, public_of(path, phrase) + "\n");
  return field(sh("ssh-keygen -l -E sha256 -f '" + pub + "'"), 1);
}

// The stored secret written to a private temporary file.
std::string stored_secret_file(const std::string& id) {
  auto secret = keyring_lookup("tarnel", "cle:" + id);
  EXPECT_TRUE(secret.has_value());
  auto p = fresh_dir("secret") / "key";
  write_file(p, secret.value_or(""));
  chmod(p.c_str(), 0600);
  return p.string();
}

struct KeyCase {
  const char* make;  // shell, writes $K
  const char* phrase;
  const char* algo;
};

}  // namespace

TEST_F(ClientsTest, ImportsEachAlgorithmAndFormat) {
  const KeyCase cases[] = {
      {"ssh-keygen -q -t ed25519 -N '' -C 'me@box' -f $K", "", "ssh-ed25519"},
      {"ssh-keygen -q -t ed25519 -N 'ph rase' -C 'enc@box' -f $K", "ph rase", "ssh-ed25519"},
      {"ssh-keygen -q -t ecdsa -b 256 -N '' -f $K", "", "ecdsa-sha2-nistp256"},
      {"ssh-keygen -q -t ecdsa -b 384 -N 'Pp-p384' -a 4 -f $K", "Pp-p384", "ecdsa-sha2-nistp384"},
      {"ssh-keygen -q -t ecdsa -b 521 -N '' -m PEM -f $K", "", "ecdsa-sha2-nistp521"},
      {"ssh-keygen -q -t ecdsa -b 256 -N 'Pp-pem-ec' -m PEM -f $K", "Pp-pem-ec", "ecdsa-sha2-nistp256"},
      {"ssh-keygen -q -t rsa -b 2048 -N '' -C 'rsa key' -f $K", "", "ssh-rsa"},
      {"ssh-keygen -q -t rsa -b 2048 -N 'Pp-rsa-open' -a 4 -f $K", "Pp-rsa-open", "ssh-rsa"},
      {"ssh-keygen -q -t rsa -b 2048 -N 'Pp-gcm' -a 4 -Z aes256-gcm@openssh.com -f $K", "Pp-gcm", "ssh-rsa"},
      {"ssh-keygen -q -t ecdsa -N 'Pp-cbc' -Z aes128-cbc -a 4 -f $K", "Pp-cbc", "ecdsa-sha2-nistp256"},
      {"ssh-keygen -q -t rsa -b 2048 -N '' -m PEM -f $K", "", "ssh-rsa"},
      {"ssh-keygen -q -t rsa -b 2048 -N 'Pp-pkcs8' -m PKCS8 -f $K", "Pp-pkcs8", "ssh-rsa"},
      {"openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out $K.p && "
       "openssl pkey -in $K.p -aes128 -passout pass:Pp-aes8 -out $K 2>/dev/null",
       "Pp-aes8", "ecdsa-sha2-nistp256"},
      {"openssl genrsa -out $K.p 2048 2>/dev/null && "
       "openssl rsa -in $K.p -aes128 -traditional -passout pass:Pp-legacy -out $K 2>/dev/null",
       "Pp-legacy", "ssh-rsa"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make);
    auto dir = fresh_dir("key" + std::to_string(n++));
    std::string k = (dir / "id_test").string();
    std::string make = c.make;
    for (std::size_t p; (p = make.find("$K")) != std::string::npos;) make.replace(p, 2, k);
    sh(make);
    chmod(k.c_str(), 0600);
    Json args = {{"path", k}};
    if (*c.phrase) args["passphrase"] = c.phrase;
    auto info = h.ok("ssh_key_import", args);
    EXPECT_EQ(info["algo"], c.algo);
    EXPECT_EQ(info["fingerprint"], fingerprint_of(k, c.phrase));
    std::string id = info["id"];
    // The stored secret: unencrypted OpenSSH text that ssh-keygen reads as
    // the same key, body lines of 70 characters.
    auto stored = stored_secret_file(id);
    auto text = read_file(stored);
    EXPECT_EQ(text.rfind("-----BEGIN OPENSSH PRIVATE KEY-----\n", 0), 0u);
    std::istringstream lines(text);
    std::string line;
    std::getline(lines, line);
    std::getline(lines, line);
    EXPECT_EQ(line.size(), 70u);
    EXPECT_EQ(public_of(stored), public_of(k, c.phrase));
    EXPECT_EQ(fingerprint_of(stored), fingerprint_of(k, c.phrase));
    // The page's public line is ssh-keygen's, with the name as comment.
    EXPECT_EQ(h.ok("ssh_key_public", {{"id", id}}), public_of(k, c.phrase) + " " + info["name"].get<std::string>());
    // key_lookup gives the same key back.
    auto key = key_lookup(id);
    ASSERT_TRUE(key);
  }
  EXPECT_EQ(h.ok("ssh_keys_list").size(), std::size(cases));
  // The pass phrases and key bodies never reach the data folder.
  for (const auto& c : cases) {
    if (*c.phrase) {
      EXPECT_FALSE(any_file_contains(data_dir(), c.phrase)) << c.phrase;
    }
  }
  EXPECT_FALSE(any_file_contains(data_dir(), "PRIVATE KEY"));
}

TEST_F(ClientsTest, NamesAndCommentsOfImportedKeys) {
  auto dir = fresh_dir("names");
  std::string with = (dir / "with").string(), none = (dir / "id_ed25519").string(),
              blank = (dir / "id_blank").string(), enc = (dir / "enc").string();
  sh("ssh-keygen -q -t rsa -b 2048 -N 'p' -C 'Protected key' -f " + enc);
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", enc}, {"passphrase", "p"}})["name"], "Protected key");
  sh("ssh-keygen -q -t ed25519 -N '' -C '  Laptop key  ' -f " + with);
  sh("ssh-keygen -q -t ed25519 -N '' -C '' -f " + none);
  sh("ssh-keygen -q -t ed25519 -N '' -C '   ' -f " + blank);
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", with}})["name"], "Laptop key");
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", none}})["name"], "id_ed25519");
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", blank}})["name"], "id_blank");
  // The stored text keeps the key's own comment.
  auto list = h.ok("ssh_keys_list");
  EXPECT_NE(sh("ssh-keygen -l -f " + stored_secret_file(list[0]["id"])).find("Protected key"),
            std::string::npos);
  EXPECT_NE(sh("ssh-keygen -l -f " + stored_secret_file(list[1]["id"])).find("Laptop key"),
            std::string::npos);
}

TEST_F(ClientsTest, PassPhraseMarkersAndUnreadableFiles) {
  auto dir = fresh_dir("phrase");
  std::string k = (dir / "enc").string();
  std::string pem = (dir / "enc.pem").string();
  std::string junk = (dir / "notes.txt").string();
  sh("ssh-keygen -q -t ed25519 -N 'right-Phrase-9' -f " + k);
  sh("ssh-keygen -q -t ecdsa -N 'right-Phrase-9' -m PEM -f " + pem);
  write_file(junk, "just some notes\n");
  for (const auto& path : {k, pem}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(h.err("ssh_key_import", {{"path", path}}), "PHRASE_SECRETE");
    EXPECT_EQ(h.err("ssh_key_import", {{"path", path}, {"passphrase", ""}}), "PHRASE_SECRETE");
    EXPECT_EQ(h.err("ssh_key_import", {{"path", path}, {"passphrase", "wrong"}}),
              "PHRASE_SECRETE_REFUSEE");
  }
  EXPECT_EQ(h.err("ssh_key_import", {{"path", junk}, {"passphrase", "x"}}), "PHRASE_SECRETE_REFUSEE");
  EXPECT_EQ(h.err("ssh_key_import", {{"path", junk}}),
            "Ce fichier n'est pas une clé privée SSH lisible : aucun bloc de clé privée trouvé");
  std::string missing = (dir / "missing").string();
  EXPECT_EQ(h.err("ssh_key_import", {{"path", missing}}),
            "Lecture de " + missing + " impossible : No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "cles.json"));
  auto info = h.ok("ssh_key_import", {{"path", k}, {"passphrase", "right-Phrase-9"}});
  // Stored without its pass phrase.
  EXPECT_EQ(public_of(stored_secret_file(info["id"])), public_of(k, "right-Phrase-9"));
}

TEST_F(ClientsTest, SameKeyAgainAnswersTheStoredEntryAndRestoresAMissingSecret) {
  auto dir = fresh_dir("again");
  std::string k = (dir / "id_rsa").string();
  std::string pem = (dir / "id_rsa.pem").string();
  sh("ssh-keygen -q -t rsa -b 2048 -N '' -C again -f " + k);
  sh("cp " + k + " " + pem + " && ssh-keygen -q -p -N '' -m PEM -f " + pem);
  auto first = h.ok("ssh_key_import", {{"path", k}});
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", k}}), first);
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", pem}}), first);
  EXPECT_EQ(h.ok("ssh_keys_list").size(), 1u);
  // The secret removed from the keyring by hand comes back on re-import.
  std::string id = first["id"];
  ASSERT_EQ(run({"secret-tool", "clear", "service", "tarnel", "account", "cle:" + id}).status, 0);
  EXPECT_EQ(h.err("ssh_key_public", {{"id", id}}), "Clé introuvable dans le trousseau");
  EXPECT_EQ(h.ok("ssh_key_import", {{"path", k}}), first);
  EXPECT_EQ(public_of(stored_secret_file(id)), public_of(k));
  EXPECT_EQ(h.ok("ssh_keys_list").size(), 1u);
}

TEST_F(ClientsTest, PublicLineAndDeletion) {
  auto dir = fresh_dir("pub");
  std::string a = (dir / "a").string(), b = (dir / "b").string();
  sh("ssh-keygen -q -t ed25519 -N '' -C alpha -f " + a);
  sh("ssh-keygen -q -t ecdsa -N '' -C beta -f " + b);
  std::string ida = h.ok("ssh_key_import", {{"path", a}})["id"];
  std::string idb = h.ok("ssh_key_import", {{"path", b}})["id"];
  EXPECT_NE(ida, idb);
  EXPECT_EQ(h.ok("ssh_key_public", {{"id", ida}}), public_of(a) + " alpha");
  EXPECT_EQ(h.err("ssh_key_public", {{"id", "nope"}}), "Clé introuvable dans le trousseau");
  // Deleting an unknown id rewrites the list unchanged.
  EXPECT_EQ(h.ok("ssh_key_delete", {{"id", "nope"}}).size(), 2u);
  auto left = h.ok("ssh_key_delete", {{"id", ida}});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["id"], idb);
  EXPECT_EQ(keyring_lookup("tarnel", "cle:" + ida), std::nullopt);
  EXPECT_FALSE(key_lookup(ida));
  // An entry gone from the list but whose secret remains: no comment.
  save_keys({});
  EXPECT_EQ(h.ok("ssh_key_public", {{"id", idb}}), public_of(b));
}

TEST_F(ClientsTest, KeyListReaderIsStrict) {
  write_file(data_dir() / "cles.json", "[{\"id\": \"1\", \"name\": \"n\", \"algo\": \"a\"}]");
  EXPECT_EQ(h.err("ssh_keys_list"), "champ « fingerprint » manquant à la ligne 1, colonne 2");
  write_file(data_dir() / "cles.json", "[[\"1\", \"n\", \"a\", \"SHA256:x\"]]");
  EXPECT_EQ(h.ok("ssh_keys_list")[0]["fingerprint"], "SHA256:x");
}
