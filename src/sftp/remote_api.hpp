#pragma once
// What other areas use of an SFTP connection, each through the runner (lookup,
// probe after a failure, one reconnection with its events, one more run):
// whole-file reads, file information, channels for terminals and commands.
// Failures are thrown as CommandError with the text for the user.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lib/json.hpp"
#include "sftp/ssh_connection.hpp"

namespace tarnel {
class App;
class Sftps;
}  // namespace tarnel

namespace tarnel::sftp {

// The whole file, in memory, up to the preview limit (pages of a site
// shown in the preview).
std::string sftp_fetch_bytes(App& app, Sftps& s, std::uint32_t conn, const std::string& path);

// The save of a text file's bytes (`sftp_write` and the assistant's writes):
// write_file run through the runner, then what the runs left on the server
// ended (sftp_finish_uploads: temporary files removed, a replacement a cut
// left in doubt finished or undone). A file written in place that a run left
// with part of the new content, and not written whole since, is said to be
// so, whatever the last run's error. `note`, when given, gets what a save
// that succeeded leaves to tell (an old file set aside that the server kept,
// fs::aside_left_text), else the empty text.
std::uint64_t sftp_save(App& app, Sftps& s, std::uint32_t conn, const std::string& path, const std::string& bytes,
                        std::optional<std::uint64_t> expected, std::string* note = nullptr);

// The FileInfo record of a remote path (the SFTP branch of file_info).
Json sftp_file_info(App& app, Sftps& s, std::uint32_t conn, const std::string& path);

// A session channel on the connection, its input going to `sink`. The channel
// keeps its SSH connection alive even after a reconnection replaced the
// connection's link.
std::shared_ptr<SshChannel> open_session_channel(App& app, Sftps& s, std::uint32_t conn,
                                                 std::shared_ptr<ChannelSink> sink);

// A shell channel with a pseudo-terminal of that type and size.
std::shared_ptr<SshChannel> open_shell(App& app, Sftps& s, std::uint32_t conn, std::shared_ptr<ChannelSink> sink,
                                       const std::string& term, int cols, int rows);

}  // namespace tarnel::sftp
