#pragma once
// What other areas use of an SFTP connection, each through the runner (lookup,
// probe after a failure, one reconnection with its events, one more run):
// whole-file reads, file information, channels for terminals and commands.
// Failures are thrown as CommandError with the text for the user.
#include <cstdint>
#include <memory>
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
