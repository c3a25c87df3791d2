#pragma once
// Text search on an FTP connection: the client's mirror is brought up to
// date, then searched with the local engine, and the hits are given the
// server's paths.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "search/search.hpp"

namespace tarnel {
class App;
}

namespace tarnel::search {

// Hits found below the local folder `local` renamed below the server folder
// `remote` (without trailing "/"): each path loses as many bytes as `local`
// has without its trailing "/", and `remote` goes in front. Line, text and
// order stay.
std::vector<SearchHit> reroot_mirror_hits(std::vector<SearchHit> hits, const std::string& local,
                                          const std::string& remote);

// Searches `root` of FTP connection `conn` through its mirror, reporting the
// mirror's progress with "ftp-miroir". The connection's own control
// connection is not used. Throws CommandError ("Connexion fermée", the
// mirror's errors, then the local engine's).
std::vector<SearchHit> search_ftp_mirror(App& app, std::uint32_t conn, const std::string& root,
                                         const std::string& pattern, bool regex, std::size_t limit,
                                         std::optional<std::uint64_t> generation);

}  // namespace tarnel::search
