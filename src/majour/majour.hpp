#pragma once
// The update check: the manifest fetched over HTTPS from the download server,
// its reader, the version comparison and the command version_disponible.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "lib/command.hpp"

namespace tarnel::majour {

inline constexpr const char* kManifestPath = "/telechargements/tarnel/version.json";
inline constexpr const char* kDefaultPage = "https://vorkant.ch/telechargements/tarnel/";
inline constexpr std::size_t kReplyLimit = 65536;

// A body text, or an error text.
struct Fetched {
  std::optional<std::string> body;
  std::string error;
};

// One GET in HTTP/1.0 over a fresh TLS connection (certificate chain and host
// name verified, host sent as server name), read until the server closes or
// kReplyLimit bytes arrived. Blocks for at most the time limit per step.
Fetched http_get_json(const std::string& host, std::uint16_t port, const std::string& path,
                      const std::string& user_agent);

// The head before the first "\r\n\r\n" and the body after it.
std::optional<std::pair<std::string, std::string>> split_http_reply(const std::string& reply);

// The request bytes sent for a path, host and user agent.
std::string request_text(const std::string& path, const std::string& host,
                         const std::string& user_agent);

// The manifest from the update server: the build's host and port 443, unless
// the environment gives TARNEL_UPDATE_HOST / TARNEL_UPDATE_PORT.
Fetched fetch_manifest(const std::string& user_agent);
std::string update_host();
std::uint16_t update_port();

// The limit of each network step (10 s). Tests shorten it.
std::chrono::milliseconds time_limit();
void set_time_limit(std::chrono::milliseconds limit);

// The manifest, each field absent or a text.
struct Publiees {
  std::optional<std::string> mac, windows, linux_, page;
};

// Reads a manifest: an object (unknown keys ignored; the four fields text or
// null, each at most once) or an array of exactly four texts or nulls; only
// white space may follow. Returns the reader's error text on failure.
std::variant<Publiees, std::string> read_publiees(const std::string& text);

// The numbers of a version text, or nothing when it is not a version.
std::optional<std::vector<std::uint32_t>> parse_version(const std::string& text);

// <0, 0, >0 as a is older, the same as, newer than b.
int compare_versions(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b);

struct MiseAJour {
  std::string version;
  std::string page;
};

// The decision for a manifest, the running version and a platform word
// ("macos", "windows", "linux"): an error text, nothing, or a newer release.
struct Decision {
  std::optional<std::string> error;
  std::optional<MiseAJour> update;
};
Decision comparer_publiees(const std::string& manifest, const std::string& current,
                           const std::string& platform);

}  // namespace tarnel::majour
