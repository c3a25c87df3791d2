/*
 * Keeps the sessions that tokens open and names their back-ends for the page. Both insert and find
 * hash the token with SHA-256 before taking the mutex, so the lock covers only the map. The map is
 * keyed by the raw digest, and find confirms a hit with CRYPTO_memcmp on the whole stored token.
 */
#include "mcp/mcp_state.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "lib/app.hpp"

namespace tarnel {

namespace {

// The key is the 32 raw digest bytes, not hex. They may contain zero bytes, which std::string
// keeps.
std::string digest(const std::string& token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace

// Example: an Sftp place with conn 7 gives "sftp:7". Local, and any kind not listed, falls through
// to "local".
std::string backend_id(const Emplacement& place) {
  switch (place.kind) {
    case Emplacement::Kind::Sftp:
      return "sftp:" + std::to_string(place.conn);
    case Emplacement::Kind::Ftp:
      return "ftp:" + std::to_string(place.conn);
    case Emplacement::Kind::Local:
      break;
  }
  return "local";
}

void emit_qvl_changed(App& app, const McpSession& session, const std::string& path) {
  Json j = Json::object();
  j["backend"] = backend_id(session.backend);
  j["path"] = path;
  app.emit("qvl-changed", j);
}

void McpSessions::insert(const std::string& token, McpSession session) {
  auto key = digest(token);
  std::lock_guard<std::mutex> lock(mutex_);
  // emplace leaves an existing entry in place, so inserting the same token twice keeps the first
  // session.
  by_digest_.emplace(std::move(key), Entry{token, std::move(session)});
}

std::vector<Emplacement> McpSessions::places() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Emplacement> out;
  for (const auto& [key, entry] : by_digest_) out.push_back(entry.session.backend);
  return out;
}

std::optional<McpSession> McpSessions::find(const std::string& token) const {
  auto key = digest(token);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_digest_.find(key);
  if (it == by_digest_.end()) return std::nullopt;
  const auto& stored = it->second.token;
  // Lengths are compared first because CRYPTO_memcmp reads token.size() bytes from both strings.
  if (stored.size() != token.size() || CRYPTO_memcmp(stored.data(), token.data(), token.size()) != 0) {
    return std::nullopt;
  }
  return it->second.session;
}

}  // namespace tarnel
