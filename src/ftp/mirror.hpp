#pragma once
// The local mirror of an FTP site: the copy of a client's remote folders that
// text searches run over, since an FTP server cannot search itself.
//
// One run walks a remote folder on a control connection of its own, fetches
// the files of at most kMirrorMaxFile bytes that are new or changed since the
// last run (or whose copy is missing), removes the copies of files gone from
// the server, and keeps what it holds in ".index.json" ("{size}:{secs}" by
// remote path). Every write and delete stays inside the mirror folder: a
// remote path whose copy would lie elsewhere, or be reached through a
// symbolic link, is left alone. Runs on one mirror folder take turns.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "ftp/ftps.hpp"

namespace tarnel {
class App;
}

namespace tarnel::ftp {

inline constexpr std::uint64_t kMirrorMaxFiles = 20000;
inline constexpr std::uint64_t kMirrorMaxFile = 2097152;
inline constexpr std::uint64_t kMirrorProgressStep = 25;
inline constexpr const char* kMirrorIndexName = ".index.json";

// (fetched, scanned, done), called on the run's thread.
using MirrorProgress = std::function<void(std::uint64_t, std::uint64_t, bool)>;

// The mirror folder of a client: the cache folder, "ftp-miroir", and the
// client id's mirror folder name.
std::filesystem::path mirror_folder(const std::string& client_id);

// Brings the copy of `root` (a server path without trailing "/", the empty
// text for the server's top folder) up to date in `mirror`, and answers the
// local folder that mirrors it. Blocks. Throws CommandError with the FTP
// client's text (the root cannot be listed), the system's (local writes) or
// the depth limit's (a tree deeper than the walks allow; what was fetched
// stays in the index).
//
// The walk keeps the rules of TreeWalk (links never entered), lists at most
// kMirrorMaxFiles folders, and asks `stopped` (when given) before each
// listing: a stopped run keeps what it fetched, removes nothing and answers
// as usual.
std::filesystem::path ftp_mirror_sync(const FtpSettings& settings, const std::filesystem::path& mirror,
                                      const std::string& root, const MirrorProgress& progress,
                                      const std::function<bool()>& stopped = {});

// The event "ftp-miroir" {label, fetched, scanned, done} to every window.
void emit_ftp_miroir(App& app, const std::string& label, std::uint64_t fetched, std::uint64_t scanned, bool done);

}  // namespace tarnel::ftp
