#include "import/keys.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "fs/data_files.hpp"
#include "import/openssh_key.hpp"
#include "import/passwords.hpp"
#include "langue/menu.hpp"
#include "lib/app.hpp"
#include "lib/clock.hpp"
#include "lib/os_error.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "lib/strict_json.hpp"
#include "lib/unicode.hpp"
#include "platform/secrets.hpp"

namespace tarnel {

namespace {

using strict_json::Field;

const std::vector<Field>& key_fields() {
  static const std::vector<Field> fields = {
      {"id", Field::Type::Text, true},
      {"name", Field::Type::Text, true},
      {"algo", Field::Type::Text, true},
      {"fingerprint", Field::Type::Text, true},
  };
  return fields;
}

std::string account_of(const std::string& id) { return "cle:" + id; }

Json keys_to_json(const std::vector<KeyInfo>& list) {
  Json a = Json::array();
  for (const auto& k : list) a.push_back(key_to_json(k));
  return a;
}

// Never answers an encrypted key: without a pass phrase the callback refuses
// at once instead of letting a library prompt on a terminal.
int no_prompt(const char*, char*, size_t, int, int, void*) { return -1; }

SshKey decode(const std::string& text, const char* passphrase) {
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(text.c_str(), passphrase, no_prompt, nullptr, &key);
  if (rc != SSH_OK || !key) return nullptr;
  return SshKey(key);
}

std::string fingerprint_of(ssh_key key) {
  unsigned char* hash = nullptr;
  size_t len = 0;
  if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != 0) {
    throw CommandError("Empreinte de la clé impossible à calculer");
  }
  char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, len);
  ssh_clean_pubkey_hash(&hash);
  if (!fp) throw CommandError("Empreinte de la clé impossible à calculer");
  std::string out(fp);
  ssh_string_free_char(fp);
  return out;
}

std::string algo_of(ssh_key key) {
  const char* name = ssh_key_type_to_char(ssh_key_type(key));
  return name ? name : "inconnu";
}

std::string display_name(const std::optional<std::string>& comment, const std::string& path) {
  if (comment) {
    auto t = unicode::trim(*comment);
    if (!t.empty()) return t;
  }
  auto file = std::filesystem::path(path).filename().string();
  if (!file.empty()) return file;
  return "clé";
}

std::uint64_t key_time_ms() {
  auto ms = unix_time_ms();
  if (ms < 0) throw CommandError("L'horloge du système indique une date antérieure à 1970");
  return static_cast<std::uint64_t>(ms);
}

void store_secret(const std::string& id, const std::string& text) {
  try {
    secrets::store(kSecretService, account_of(id), text, keyring_label(KeyringItem::SshKey, id));
  } catch (const secrets::StoreError& e) {
    throw CommandError(e.what());
  }
}

std::string read_key_file(const std::string& path) {
  std::string text;
  try {
    text = read_whole_file(path);
  } catch (const CommandError& e) {
    throw CommandError("Lecture de " + path + " impossible : " + e.what());
  }
  if (!unicode::valid_utf8(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    throw CommandError("Lecture de " + path +
                       " impossible : le contenu n'est pas de l'UTF-8 valide");
  }
  return text;
}

}  // namespace

Json key_to_json(const KeyInfo& k) {
  Json o = Json::object();
  o["id"] = k.id;
  o["name"] = k.name;
  o["algo"] = k.algo;
  o["fingerprint"] = k.fingerprint;
  return o;
}

std::vector<KeyInfo> load_keys() {
  auto text = read_text_file(data_file_path(kKeysFile));
  if (!text) return {};
  try {
    std::vector<KeyInfo> out;
    for (const auto& r : strict_json::read_record_list(*text, key_fields())) {
      out.push_back({r["id"], r["name"], r["algo"], r["fingerprint"]});
    }
    return out;
  } catch (const strict_json::Error& e) {
    throw CommandError(e.what());
  }
}

void save_keys(const std::vector<KeyInfo>& list) {
  fs::replace_data_file(kKeysFile, strict_json::pretty(keys_to_json(list)));
}

std::optional<KeyInfo> find_key_by_id(const std::vector<KeyInfo>& list, const std::string& id) {
  for (const auto& k : list) {
    if (k.id == id) return k;
  }
  return std::nullopt;
}

std::optional<std::string> key_secret_text(const std::string& id) {
  try {
    return secrets::lookup(kSecretService, account_of(id));
  } catch (const secrets::StoreError&) {
    return std::nullopt;
  }
}

SshKey key_lookup(const std::string& id) {
  auto text = key_secret_text(id);
  if (!text) return nullptr;
  auto key = decode(*text, nullptr);
  OPENSSL_cleanse(text->data(), text->size());
  return key;
}

KeyInfo import_key(const std::string& path, const std::optional<std::string>& passphrase) {
  std::string text = read_key_file(path);
  bool has_phrase = passphrase && !passphrase->empty();
  std::string phrase = has_phrase ? *passphrase : std::string();
  SshKey key;
  std::optional<openssh_key::Opened> opened;
  auto cleanse = [&] { OPENSSL_cleanse(text.data(), text.size()); };
  if (auto cipher = openssh_key::container_cipher(text)) {
    // OpenSSH keys are opened here, and libssh only reads the deciphered
    // form (its own deciphering fails hard on some ciphers).
    bool encrypted = *cipher != "none";
    if (encrypted && !has_phrase) {
      cleanse();
      throw CommandError("PHRASE_SECRETE");
    }
    if (!openssh_key::cipher_supported(*cipher)) {
      cleanse();
      throw CommandError("Ce fichier n'est pas une clé privée SSH lisible : chiffrement " +
                         *cipher + " non pris en charge");
    }
    opened = openssh_key::open(text, phrase);
    if (opened) {
      std::string plain = openssh_key::plain_text(*opened);
      key = decode(plain, nullptr);
      OPENSSL_cleanse(plain.data(), plain.size());
    }
    if (!key) {
      cleanse();
      if (has_phrase) throw CommandError("PHRASE_SECRETE_REFUSEE");
      throw CommandError("Ce fichier n'est pas une clé privée SSH lisible : clé OpenSSH invalide");
    }
  } else {
    if (openssh_key::is_encrypted(text) && !has_phrase) {
      cleanse();
      throw CommandError("PHRASE_SECRETE");
    }
    key = decode(text, has_phrase ? phrase.c_str() : nullptr);
    if (!key) {
      bool block = text.find("PRIVATE KEY-----") != std::string::npos;
      cleanse();
      if (has_phrase) throw CommandError("PHRASE_SECRETE_REFUSEE");
      throw CommandError(std::string("Ce fichier n'est pas une clé privée SSH lisible : ") +
                         (block ? "format ou type de clé non pris en charge"
                                : "aucun bloc de clé privée trouvé"));
    }
  }
  cleanse();
  OPENSSL_cleanse(phrase.data(), phrase.size());
  std::optional<std::string> comment;
  if (opened) comment = opened->comment;
  std::string fingerprint = fingerprint_of(key.get());

  // The list is read, the id chosen, the secret stored and the list written
  // under one lock: another copy importing meanwhile finds this key in the
  // list, and no copy's write drops an entry whose secret is stored.
  DataFileLock lock(kKeysFile);
  auto list = load_keys();
  for (const auto& k : list) {
    if (k.fingerprint == fingerprint) {
      // Same key. Its stored secret may have gone (removed from the keyring
      // by hand): store it again under the same id.
      if (!key_lookup(k.id)) {
        std::string secret = openssh_key::private_text(key.get(), opened, comment.value_or(""));
        store_secret(k.id, secret);
        OPENSSL_cleanse(secret.data(), secret.size());
      }
      return k;
    }
  }
  KeyInfo info;
  info.name = display_name(comment, path);
  info.algo = algo_of(key.get());
  info.fingerprint = fingerprint;
  std::string secret = openssh_key::private_text(key.get(), opened, comment.value_or(""));
  // An id from the clock, moved on until neither the list nor the keyring
  // has it, so no other key's secret is ever replaced.
  std::set<std::string> taken;
  for (const auto& k : list) taken.insert(k.id);
  std::uint64_t ms = key_time_ms();
  for (;; ++ms) {
    std::string id = std::to_string(ms);
    if (taken.count(id)) continue;
    std::optional<std::string> existing;
    try {
      existing = secrets::lookup(kSecretService, account_of(id));
    } catch (const secrets::StoreError& e) {
      throw CommandError(e.what());
    }
    if (existing) continue;
    info.id = id;
    break;
  }
  store_secret(info.id, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  list.push_back(info);
  try {
    save_keys(list);
  } catch (const CommandError&) {
    // No secret without its entry: a retry starts clean.
    try {
      secrets::remove(kSecretService, account_of(info.id));
    } catch (const secrets::StoreError&) {
    }
    throw;
  }
  return info;
}

std::string key_public_line(const std::string& id) {
  auto list = load_keys();
  auto info = find_key_by_id(list, id);
  auto key = key_lookup(id);
  if (!key) throw CommandError("Clé introuvable dans le trousseau");
  std::string line = algo_of(key.get()) + " " + openssh_key::public_blob_base64(key.get());
  if (info && !info->name.empty()) line += " " + info->name;
  return line;
}

void register_key_commands(CommandTable& t) {
  // The changes run one at a time in the order sent, as the clients' do; the
  // list, read without a lock, answers at once.
  auto queued = [&t](Command cmd) { t.add(in_queue(kKeysQueue, std::move(cmd))); };

  t.add({"ssh_keys_list", {Param::shell("app")}, Shape::Sync,
         [](Call&) -> Result { return keys_to_json(load_keys()); }});

  queued({"ssh_key_import",
          {Param::page("path", "s"), Param::page("passphrase", "?s"), Param::shell("app")},
          Shape::AsyncPool, [](Call& c) -> Result {
            return key_to_json(import_key(c.args.text(0), c.args.opt_text(1)));
          }});

  queued({"ssh_key_public", {Param::page("id", "s"), Param::shell("app")}, Shape::AsyncPool,
          [](Call& c) -> Result { return Json(key_public_line(c.args.text(0))); }});

  queued({"ssh_key_delete", {Param::page("id", "s"), Param::shell("app")}, Shape::AsyncPool,
          [](Call& c) -> Result {
            std::string id = c.args.text(0);
            // Under the list's lock from the start: an import of the same key
            // by another copy, which stores its secret again when it finds it
            // gone, cannot come between the two steps.
            DataFileLock lock(kKeysFile);
            try {
              secrets::remove(kSecretService, account_of(id));
            } catch (const secrets::StoreError&) {
            }
            auto list = load_keys();
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [&](const KeyInfo& k) { return k.id == id; }),
                       list.end());
            save_keys(list);
            return keys_to_json(list);
          }});
}

}  // namespace tarnel
