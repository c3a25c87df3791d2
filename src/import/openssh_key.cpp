#include "import/openssh_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "import/bcrypt_pbkdf.hpp"
#include "lib/base64.hpp"
#include "lib/command.hpp"

namespace tarnel::openssh_key {

namespace {

constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};

// Reads SSH wire values; every read checks the bounds.
class Reader {
 public:
  explicit Reader(std::string_view d) : d_(d) {}
  bool u32(std::uint32_t& v) {
    if (d_.size() - i_ < 4) return false;
    v = (std::uint32_t(std::uint8_t(d_[i_])) << 24) | (std::uint32_t(std::uint8_t(d_[i_ + 1])) << 16) |
        (std::uint32_t(std::uint8_t(d_[i_ + 2])) << 8) | std::uint8_t(d_[i_ + 3]);
    i_ += 4;
    return true;
  }
  bool string(std::string_view& s) {
    std::uint32_t n;
    if (!u32(n) || d_.size() - i_ < n) return false;
    s = d_.substr(i_, n);
    i_ += n;
    return true;
  }
  bool bytes(std::string_view prefix) {
    if (d_.substr(i_, prefix.size()) != prefix) return false;
    i_ += prefix.size();
    return true;
  }
  std::size_t pos() const { return i_; }
  std::string_view rest() const { return d_.substr(i_); }

 private:
  std::string_view d_;
  std::size_t i_ = 0;
};

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_string(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

// A non-negative big number as an SSH mpint (BN_bn2mpi writes that form).
void put_mpint(std::string& out, const BIGNUM* bn) {
  int n = BN_bn2mpi(bn, nullptr);
  std::string buf(static_cast<std::size_t>(n), '\0');
  BN_bn2mpi(bn, reinterpret_cast<unsigned char*>(buf.data()));
  out += buf;
}

// The decoded container body of an OpenSSH key text, or nothing.
std::optional<std::string> container(std::string_view text) {
  auto b = text.find(kBegin);
  if (b == std::string_view::npos) return std::nullopt;
  auto e = text.find(kEnd, b);
  if (e == std::string_view::npos) return std::nullopt;
  std::string body;
  for (char c : text.substr(b + kBegin.size(), e - b - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto raw = base64::decode_strict(body);
  if (!raw || raw->compare(0, kMagic.size(), kMagic) != 0) return std::nullopt;
  return raw;
}

struct Parsed {
  std::string cipher;
  std::string kdf;
  std::string kdf_options;
  std::string public_blob;
  std::string private_section;
  std::string trailer;  // the authentication tag of AEAD ciphers
};

std::optional<Parsed> parse(std::string_view raw) {
  Reader r(raw);
  std::string_view cipher, kdf, kdfopts, pub, priv;
  std::uint32_t count;
  if (!r.bytes(kMagic) || !r.string(cipher) || !r.string(kdf) || !r.string(kdfopts) ||
      !r.u32(count) || count != 1 || !r.string(pub) || !r.string(priv)) {
    return std::nullopt;
  }
  return Parsed{std::string(cipher), std::string(kdf), std::string(kdfopts),
                std::string(pub),    std::string(priv), std::string(r.rest())};
}

// Number of wire fields of a key type in the private section (type name
// included).
int private_field_count(std::string_view type) {
  if (type == "ssh-ed25519") return 3;
  if (type == "ssh-rsa") return 7;
  if (type == "ssh-dss") return 6;
  if (type.substr(0, 11) == "ecdsa-sha2-") return 4;
  return -1;
}

// The key fields of an unencrypted private section (everything between the
// check numbers and the comment), and the comment.
std::optional<std::pair<std::string, std::string>> split_private(std::string_view priv) {
  Reader r(priv);
  std::uint32_t c1, c2;
  std::string_view type;
  if (!r.u32(c1) || !r.u32(c2) || c1 != c2) return std::nullopt;
  std::size_t start = r.pos();
  if (!r.string(type)) return std::nullopt;
  int n = private_field_count(type);
  if (n < 0) return std::nullopt;
  std::string_view skip;
  for (int k = 1; k < n; ++k) {
    if (!r.string(skip)) return std::nullopt;
  }
  std::size_t end = r.pos();
  std::string_view comment;
  if (!r.string(comment)) return std::nullopt;
  return std::make_pair(std::string(priv.substr(start, end - start)), std::string(comment));
}

std::string wrap_text(std::string_view raw) {
  std::string b64 = base64::encode(raw);
  std::string out(kBegin);
  out += '\n';
  for (std::size_t i = 0; i < b64.size(); i += 70) {
    out.append(b64, i, 70);
    out += '\n';
  }
  out += kEnd;
  out += '\n';
  return out;
}

std::string assemble(const std::string& public_blob, const std::string& key_fields,
                     const std::string& comment) {
  std::uint32_t check;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check) != 1) check = 0x5EED1234;
  std::string priv;
  put_u32(priv, check);
  put_u32(priv, check);
  priv += key_fields;
  put_string(priv, comment);
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;
  std::string raw(kMagic);
  put_string(raw, "none");
  put_string(raw, "none");
  put_string(raw, "");
  put_u32(raw, 1);
  put_string(raw, public_blob);
  put_string(raw, priv);
  return wrap_text(raw);
}

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_param(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, name, &bn) != 1) {
    throw CommandError(std::string("Paramètre de clé illisible : ") + name);
  }
  return Bn(bn);
}

// The private fields of a key read by OpenSSL from unencrypted PEM text.
std::string fields_from_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")),
      EVP_PKEY_free);
  if (!pkey) throw CommandError("Clé illisible par OpenSSL");
  std::string out;
  switch (EVP_PKEY_get_base_id(pkey.get())) {
    case EVP_PKEY_RSA: {
      auto n = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N);
      auto e = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_E);
      auto d = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_D);
      auto p = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR1);
      auto q = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_FACTOR2);
      auto iqmp = bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
      put_string(out, "ssh-rsa");
      put_mpint(out, n.get());
      put_mpint(out, e.get());
      put_mpint(out, d.get());
      put_mpint(out, iqmp.get());
      put_mpint(out, p.get());
      put_mpint(out, q.get());
      return out;
    }
    case EVP_PKEY_EC: {
      char group[64] = {0};
      size_t len = 0;
      if (EVP_PKEY_get_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                         sizeof group, &len) != 1) {
        throw CommandError("Courbe de la clé illisible");
      }
      std::string curve;
      std::string g(group);
      if (g == "prime256v1" || g == "P-256") curve = "nistp256";
      else if (g == "secp384r1" || g == "P-384") curve = "nistp384";
      else if (g == "secp521r1" || g == "P-521") curve = "nistp521";
      else throw CommandError("Courbe de clé non prise en charge : " + g);
      EVP_PKEY_set_utf8_string_param(pkey.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed");
      unsigned char point[256];
      size_t plen = 0;
      if (EVP_PKEY_get_octet_string_param(pkey.get(), OSSL_PKEY_PARAM_PUB_KEY, point,
                                          sizeof point, &plen) != 1) {
        throw CommandError("Point public de la clé illisible");
      }
      auto priv = bn_param(pkey.get(), OSSL_PKEY_PARAM_PRIV_KEY);
      put_string(out, "ecdsa-sha2-" + curve);
      put_string(out, curve);
      put_string(out, std::string_view(reinterpret_cast<char*>(point), plen));
      put_mpint(out, priv.get());
      return out;
    }
    case EVP_PKEY_ED25519: {
      unsigned char seed[32], pub[32];
      size_t sl = sizeof seed, pl = sizeof pub;
      if (EVP_PKEY_get_raw_private_key(pkey.get(), seed, &sl) != 1 ||
          EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pl) != 1) {
        throw CommandError("Clé Ed25519 illisible");
      }
      std::string both(reinterpret_cast<char*>(seed), 32);
      both.append(reinterpret_cast<char*>(pub), 32);
      put_string(out, "ssh-ed25519");
      put_string(out, std::string_view(reinterpret_cast<char*>(pub), 32));
      put_string(out, both);
      OPENSSL_cleanse(seed, sizeof seed);
      OPENSSL_cleanse(both.data(), both.size());
      return out;
    }
    default:
      throw CommandError("Type de clé non pris en charge pour le trousseau");
  }
}


struct CipherInfo {
  const char* name;
  const EVP_CIPHER* (*evp)();
  std::size_t key_len;
  std::size_t iv_len;
  bool gcm;
};

const CipherInfo* cipher_info(std::string_view name) {
  static const CipherInfo table[] = {
      {"aes128-ctr", EVP_aes_128_ctr, 16, 16, false},
      {"aes192-ctr", EVP_aes_192_ctr, 24, 16, false},
      {"aes256-ctr", EVP_aes_256_ctr, 32, 16, false},
      {"aes128-cbc", EVP_aes_128_cbc, 16, 16, false},
      {"aes192-cbc", EVP_aes_192_cbc, 24, 16, false},
      {"aes256-cbc", EVP_aes_256_cbc, 32, 16, false},
      {"aes128-gcm@openssh.com", EVP_aes_128_gcm, 16, 12, true},
      {"aes256-gcm@openssh.com", EVP_aes_256_gcm, 32, 12, true},
  };
  for (const auto& c : table) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

// Deciphers the private section; nothing on any failure.
std::optional<std::string> decipher(const Parsed& p, const std::string& passphrase) {
  if (p.cipher == "none") return p.private_section;
  if (p.kdf != "bcrypt" || passphrase.empty()) return std::nullopt;
  const CipherInfo* ci = cipher_info(p.cipher);
  if (!ci) return std::nullopt;
  Reader opts(p.kdf_options);
  std::string_view salt;
  std::uint32_t rounds;
  if (!opts.string(salt) || !opts.u32(rounds) || rounds == 0 || rounds > 1000000) {
    return std::nullopt;
  }
  std::string kiv = bcrypt::pbkdf(passphrase, salt, ci->key_len + ci->iv_len, rounds);
  if (kiv.empty()) return std::nullopt;
  const auto* key = reinterpret_cast<const unsigned char*>(kiv.data());
  const auto* iv = key + ci->key_len;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  std::string out(p.private_section.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), ci->evp(), nullptr, nullptr, nullptr) == 1;
  if (ok && ci->gcm) {
    ok = p.trailer.size() >= 16 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(ci->iv_len), nullptr) == 1;
  }
  ok = ok && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1;
  if (ok) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  ok = ok && EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n1,
                               reinterpret_cast<const unsigned char*>(p.private_section.data()),
                               int(p.private_section.size())) == 1;
  if (ok && ci->gcm) {
    ok = EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                             const_cast<char*>(p.trailer.data())) == 1;
  }
  ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n1,
                                 &n2) == 1;
  OPENSSL_cleanse(kiv.data(), kiv.size());
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

}  // namespace

Opened::~Opened() {
  OPENSSL_cleanse(key_fields.data(), key_fields.size());
}

bool is_encrypted(std::string_view text) {
  if (text.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string_view::npos) return true;
  if (text.find("Proc-Type: 4,ENCRYPTED") != std::string_view::npos) return true;
  if (auto raw = container(text)) {
    if (auto p = parse(*raw)) return p->cipher != "none";
  }
  return false;
}

std::optional<std::string> container_cipher(std::string_view text) {
  auto raw = container(text);
  if (!raw) return std::nullopt;
  auto p = parse(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!p) return std::nullopt;
  OPENSSL_cleanse(p->private_section.data(), p->private_section.size());
  return p->cipher;
}

bool cipher_supported(std::string_view cipher) {
  return cipher == "none" || cipher_info(cipher) != nullptr;
}

std::string plain_text(const Opened& opened) {
  return assemble(opened.public_blob, opened.key_fields, opened.comment);
}

std::optional<Opened> open(std::string_view text, const std::string& passphrase) {
  auto raw = container(text);
  if (!raw) return std::nullopt;
  auto p = parse(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!p) return std::nullopt;
  auto priv = decipher(*p, passphrase);
  OPENSSL_cleanse(p->private_section.data(), p->private_section.size());
  if (!priv) return std::nullopt;
  auto split = split_private(*priv);
  OPENSSL_cleanse(priv->data(), priv->size());
  if (!split) return std::nullopt;
  std::optional<Opened> out(std::in_place);
  out->public_blob = p->public_blob;
  out->key_fields = std::move(split->first);
  out->comment = std::move(split->second);
  return out;
}

std::string public_blob_base64(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || !b64) {
    throw CommandError("Export de la clé publique impossible");
  }
  std::string out(b64);
  ssh_string_free_char(b64);
  return out;
}

std::string private_text(ssh_key key, const std::optional<Opened>& opened,
                         const std::string& comment) {
  if (opened) return assemble(opened->public_blob, opened->key_fields, comment);
  auto blob = base64::decode_strict(public_blob_base64(key));
  if (!blob) throw CommandError("Clé publique illisible");
  char* exported = nullptr;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &exported) != SSH_OK ||
      !exported) {
    throw CommandError("Export de la clé privée impossible");
  }
  std::string text(exported);
  OPENSSL_cleanse(exported, std::strlen(exported));
  ssh_string_free_char(exported);
  std::string fields;
  if (auto own = open(text, "")) {
    fields = own->key_fields;
  } else if (container(text)) {
    OPENSSL_cleanse(text.data(), text.size());
    throw CommandError("Clé privée exportée illisible");
  } else {
    fields = fields_from_pem(text);
  }
  OPENSSL_cleanse(text.data(), text.size());
  std::string out = assemble(*blob, fields, comment);
  OPENSSL_cleanse(fields.data(), fields.size());
  return out;
}

}  // namespace tarnel::openssh_key
