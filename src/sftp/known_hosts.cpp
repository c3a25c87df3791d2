/*
 * Decides whether a server's host key is accepted by reading the user's known_hosts file in the
 * OpenSSH format, and records keys of hosts it has not seen. Each read parses the whole file into
 * marker, host patterns, key type and base64 blob. Patterns match either as one salted HMAC-SHA1
 * hash or as a comma list of wildcards with negation. check classifies the offered key, and
 * server_key_refusal turns that class into an acceptance, a recorded new key or a refusal text.
 * host_key_algorithms orders the algorithms to ask for so that recorded types come first.
 */
#include "sftp/known_hosts.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

namespace tarnel::sftp::known_hosts {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::optional<std::string> b64decode(const std::string& in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // The decoded size is 3 bytes per 4 characters, and EVP_DecodeBlock counts padding as zero
  // bytes, so each trailing '=' is trimmed: "AA==" decodes to 3 bytes, less 2 of padding, which
  // leaves 1.
  std::size_t pad = 0;
  if (in.size() >= 1 && in[in.size() - 1] == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// "|1|salt|hash" with hash = HMAC-SHA1(salt, field).
bool hashed_match(const std::string& pattern, const std::string& field) {
  // Skips "|1|"; the salt and hash are split at the next bar, and the hash must equal the digest
  // in both length and bytes.
  auto rest = pattern.substr(3);
  auto bar = rest.find('|');
  if (bar == std::string::npos) return false;
  auto salt = b64decode(rest.substr(0, bar));
  auto hash = b64decode(rest.substr(bar + 1));
  if (!salt || !hash) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
       reinterpret_cast<const unsigned char*>(field.data()), field.size(), md, &mdlen);
  return hash->size() == mdlen && std::equal(hash->begin(), hash->end(), reinterpret_cast<char*>(md));
}

// OpenSSH's pattern rule: "*" and "?" are wildcards, every other character
// (brackets included) stands for itself.
bool glob(const char* p, const char* s) {
  // Backtracks on "*": a run of stars is collapsed, a trailing one matches the rest, and otherwise
  // every later position of s is tried. "?" takes exactly one character, so "*.lan" matches
  // "nas.lan" but not "lan".
  for (;; ++p, ++s) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
      while (*p == '*') ++p;
      if (*p == '\0') return true;
      for (; *s; ++s) {
        if (glob(p, s)) return true;
      }
      return false;
    }
    if (*s == '\0') return false;
    if (*p != '?' && *p != *s) return false;
  }
}

// Whether a comma-separated pattern list names the host field (OpenSSH rules:
// wildcards, "!" negation wins).
bool hosts_match(const std::string& patterns, const std::string& field) {
  // A hashed entry holds one hash, not a list, and is compared with the field as given; plain
  // patterns and the field are lowered first. A matching negated pattern refuses at once, even
  // after an earlier pattern matched.
  if (patterns.rfind("|1|", 0) == 0) return hashed_match(patterns, field);
  bool matched = false;
  std::string lf = lower(field);
  std::stringstream ss(patterns);
  std::string p;
  while (std::getline(ss, p, ',')) {
    if (p.empty()) continue;
    bool negate = p[0] == '!';
    if (negate) p.erase(0, 1);
    if (glob(lower(p).c_str(), lf.c_str())) {
      if (negate) return false;
      matched = true;
    }
  }
  return matched;
}

struct Line {
  std::string marker, hosts, type, blob;
};

std::optional<Line> parse(const std::string& raw) {
  std::stringstream ss(raw);
  Line l;
  std::string first;
  // Fields are split on whitespace: comments and lines with too few fields are dropped, and
  // anything after the blob is ignored.
  if (!(ss >> first) || first[0] == '#') return std::nullopt;
  if (first[0] == '@') {
    l.marker = first;
    if (!(ss >> l.hosts)) return std::nullopt;
  } else {
    l.hosts = first;
  }
  if (!(ss >> l.type >> l.blob)) return std::nullopt;
  return l;
}

// Reads the lines; nothing when the file is missing; throws when unreadable.
std::optional<std::vector<Line>> read_lines(const fs::path& file) {
  std::error_code ec;
  auto st = fs::status(file, ec);
  // A missing file counts as an empty list, so the key is NotRecorded and gets learned; any other
  // unreadable case becomes Error.
  if (st.type() == fs::file_type::not_found) return std::vector<Line>{};
  if (ec || st.type() != fs::file_type::regular) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<Line> out;
  std::string raw;
  while (std::getline(in, raw)) {
    if (auto l = parse(raw)) out.push_back(*l);
  }
  if (in.bad()) return std::nullopt;
  return out;
}

}  // namespace

std::string host_field(const std::string& host, std::uint16_t port) {
  // Port 22 gives the bare host, and another port gives "[host]:2222", as the file writes them.
  if (port == 22) return host;
  return "[" + host + "]:" + std::to_string(port);
}

std::optional<fs::path> file_path() {
  std::string profile;
  // Uses USERPROFILE when it is set and not empty, else the home directory of the user's password
  // entry; with neither, there is no path.
  if (const char* p = std::getenv("USERPROFILE"); p && *p) {
    profile = p;
  } else {
    struct passwd pw;
    struct passwd* res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir) {
      profile = res->pw_dir;
    }
  }
  if (profile.empty()) return std::nullopt;
  return fs::path(profile) / ".ssh" / "known_hosts";
}

Check check(const fs::path& file, const std::string& field, const std::string& type,
            const std::string& base64) {
  auto lines = read_lines(file);
  if (!lines) return Check::Error;
  bool matched = false;
  bool other_types = false;
  for (const auto& l : *lines) {
    // Certificate-authority lines are not used, and a revoked line with the same blob refuses. Any
    // plain line of the offered type with another blob also refuses, wherever it stands in the
    // file and even if another line matched.
    if (l.marker == "@cert-authority") continue;
    if (!hosts_match(l.hosts, field)) continue;
    if (l.marker == "@revoked") {
      if (l.blob == base64) return Check::Changed;
      continue;
    }
    if (!l.marker.empty()) continue;
    if (l.type != type) {
      other_types = true;
      continue;
    }
    if (l.blob != base64) return Check::Changed;
    matched = true;
  }
  if (matched) return Check::Match;
  return other_types ? Check::OtherTypes : Check::NotRecorded;
}

std::vector<std::string> recorded_types(const fs::path& file, const std::string& field) {
  std::vector<std::string> out;
  auto lines = read_lines(file);
  if (!lines) return out;
  for (const auto& l : *lines) {
    // Reads unmarked lines only and lists each type once, in the order first met.
    if (!l.marker.empty() || !hosts_match(l.hosts, field)) continue;
    if (std::find(out.begin(), out.end(), l.type) == out.end()) out.push_back(l.type);
  }
  return out;
}

bool learn(const fs::path& file, const std::string& field, const std::string& type,
           const std::string& base64) {
  std::error_code ec;
  auto dir = file.parent_path();
  if (!fs::exists(dir, ec)) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  // O_APPEND puts the write at the end; 0600 applies only when the file is created.
  int fd = ::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  char last = 0;
  // A newline goes first unless the file already ends with one, so the new entry never joins the
  // last line.
  if (st.st_size == 0 || pread(fd, &last, 1, st.st_size - 1) != 1 || last != '\n') text = "\n";
  text += field + " " + type + " " + base64 + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string host_key_algorithms(const std::vector<std::string>& recorded) {
  static const std::vector<std::string> all = {"ssh-ed25519",        "ecdsa-sha2-nistp521",
                                               "ecdsa-sha2-nistp384", "ecdsa-sha2-nistp256",
                                               "rsa-sha2-512",        "rsa-sha2-256"};
  std::vector<std::string> order;
  auto add = [&](const std::string& a) {
    if (std::find(all.begin(), all.end(), a) != all.end() &&
        std::find(order.begin(), order.end(), a) == order.end())
      order.push_back(a);
  };
  // Recorded {"ssh-rsa", "ssh-ed25519"} gives rsa-sha2-512, rsa-sha2-256, ssh-ed25519, then the
  // three ecdsa ones. A recorded type not in all is dropped, and ssh-rsa keys are asked for by
  // their SHA-2 signature names.
  for (const auto& t : recorded) {
    if (t == "ssh-rsa") {
      add("rsa-sha2-512");
      add("rsa-sha2-256");
    } else {
      add(t);
    }
  }
  for (const auto& a : all) add(a);
  std::string out;
  for (const auto& a : order) out += (out.empty() ? "" : ",") + a;
  return out;
}

std::string fingerprint(const std::string& base64) {
  auto blob = b64decode(base64);
  if (!blob) return {};
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdlen = 0;
  if (EVP_Digest(blob->data(), blob->size(), md, &mdlen, EVP_sha256(), nullptr) != 1) return {};
  // The buffer holds 4 characters per 3 bytes, rounded up: 44 for SHA-256's 32 bytes, and 43 once
  // the padding goes.
  std::string out(4 * ((mdlen + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(mdlen));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  return "SHA256:" + out;
}

namespace {

constexpr const char* kUnknownKey = "Unknown server key";

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& t : items) out += (out.empty() ? "" : ", ") + t;
  return out;
}

}  // namespace

std::optional<std::string> server_key_refusal(const std::string& host, std::uint16_t port,
                                              const std::string& type, const std::string& base64) {
  try {
    auto file = file_path();
    if (!file) return kUnknownKey;
    auto field = host_field(host, port);
    // The fingerprint is empty when the blob is not valid base64.
    const std::string offered = type + " (" + fingerprint(base64) + ")";
    // Match accepts. NotRecorded records the key and accepts even if recording fails, which is
    // only logged. Changed and OtherTypes refuse with the offered fingerprint. A missing path, an
    // unreadable file or any exception gives the bare refusal.
    switch (check(*file, field, type, base64)) {
      case Check::Match:
        return std::nullopt;
      case Check::NotRecorded:
        if (!learn(*file, field, type, base64)) {
          std::cerr << "known_hosts : impossible d'enregistrer la clé de " << field << "\n";
        }
        return std::nullopt;
      case Check::Changed:
        return std::string(kUnknownKey) + " : la clé " + offered + " du serveur n'est pas celle que known_hosts " +
               "enregistre pour " + field + ".";
      case Check::OtherTypes:
        return std::string(kUnknownKey) + " : la clé " + offered + " du serveur n'est pas dans known_hosts, qui " +
               "n'a pour " + field + " que des clés " + joined(recorded_types(*file, field)) +
               ". Pour l'accepter, retirer les anciennes lignes de cet hôte (ssh-keygen -f \"" + file->string() +
               "\" -R \"" + field + "\") puis se reconnecter.";
      case Check::Error:
        return kUnknownKey;
    }
  } catch (...) {
  }
  return kUnknownKey;
}

}  // namespace tarnel::sftp::known_hosts
