/*
 * Searches an FTP connection's local mirror. The session's settings are copied under its locks,
 * the remote folder is synced into the mirror, then a local search runs over the mirror copy. Each
 * hit's path is then rewritten from the mirror folder to the remote one. Progress goes out through
 * emit_ftp_miroir, and a newer search generation stops the sync.
 */
#include "search/mirror_search.hpp"

#include <mutex>

#include "ftp/ftps.hpp"
#include "ftp/mirror.hpp"
#include "lib/app.hpp"
#include "lib/runtime.hpp"
#include "lib/unicode.hpp"

namespace tarnel::search {

std::vector<SearchHit> reroot_mirror_hits(std::vector<SearchHit> hits, const std::string& local,
                                          const std::string& remote) {
  // Trailing slashes are left out of the prefix. Example: local "/m/x/", remote "/pub" and hit
  // "/m/x/a.txt" give "/pub/a.txt".
  auto end = local.find_last_not_of('/');
  std::size_t n = end == std::string::npos ? 0 : end + 1;
  for (auto& hit : hits) hit.path = remote + hit.path.substr(std::min(n, hit.path.size()));
  return hits;
}

std::vector<SearchHit> search_ftp_mirror(App& app, std::uint32_t conn, const std::string& root,
                                         const std::string& pattern, bool regex, std::size_t limit,
                                         std::optional<std::uint64_t> generation) {
  ftp::FtpSettings settings;
  {
    auto& ftps = app.state<Ftps>();
    std::lock_guard map_lock(ftps.mutex);
    auto it = ftps.sessions.find(conn);
    if (it == ftps.sessions.end()) throw CommandError(ftp::kClosedText);
    std::lock_guard session_lock(it->second->mutex);
    settings = ftp::clone_ftp_settings(it->second->settings);
  }
  auto end = root.find_last_not_of('/');
  // A root of "/" gives an empty remote, so rerooted hits keep their leading "/".
  std::string remote = end == std::string::npos ? std::string() : root.substr(0, end + 1);
  auto mirror = ftp::mirror_folder(settings.client_id);
  auto report = [&](std::uint64_t fetched, std::uint64_t scanned, bool done) {
    ftp::emit_ftp_miroir(app, settings.label, fetched, scanned, done);
  };
  std::filesystem::path local;
  try {
    // A newer search of the page stops the walk: this one's hits are no
    // longer wanted.
    auto stopped = [&] { return generation && search_generation().load() != *generation; };
    local = blocking([&] { return ftp::ftp_mirror_sync(settings, mirror, remote, report, stopped); });
  } catch (const CommandError&) {
    throw;
  } catch (const std::exception& e) {
    throw CommandError(std::string("Erreur interne : ") + e.what());
  }
  std::string local_text = unicode::lossy_utf8(local.string());
  return reroot_mirror_hits(search_local(local_text, pattern, regex, limit, generation), local_text, remote);
}

}  // namespace tarnel::search
