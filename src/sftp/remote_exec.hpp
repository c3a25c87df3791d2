#pragma once
// Running a shell command line on a server over an SSH "exec" channel of a
// connection, and the one quoting rule for every remote command line.
#include <cstdint>
#include <string>

#include "sftp/ssh_connection.hpp"

namespace tarnel {
class App;
class Sftps;
}  // namespace tarnel

namespace tarnel::sftp {

// Standard output is kept up to this many bytes (plus the rest of the data
// message that crosses it); the rest is read and dropped.
inline constexpr std::size_t kExecOutputCap = 2097152;

// A text as one POSIX shell word: '…', each ' written as '\''.
std::string shell_quote(const std::string& text);

// Runs `command` and returns its standard output (lossy UTF-8) once the
// channel ends; standard error and the exit status are not looked at. Throws
// SshError when the channel cannot be opened or the request sent.
std::string sftp_exec(SshConnection& ssh, const std::string& command);

// `sftp_exec` on connection `id` through the runner. Throws CommandError.
std::string sftp_remote_command(App& app, Sftps& sftps, std::uint32_t id, const std::string& command);

// What a command left: standard output and standard error (each lossy UTF-8,
// each kept up to kExecOutputCap) and its exit status (-1 when the server
// sent none).
struct ExecResult {
  std::string out;
  std::string err;
  int status = -1;
};

// `sftp_exec` that also keeps standard error and the exit status.
ExecResult sftp_exec_full(SshConnection& ssh, const std::string& command);

// `sftp_exec_full` on connection `id` through the runner. Throws CommandError.
ExecResult sftp_remote_command_full(App& app, Sftps& sftps, std::uint32_t id, const std::string& command);

}  // namespace tarnel::sftp
