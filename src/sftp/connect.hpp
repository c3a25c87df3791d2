#pragma once
// Opening a connection to a server: TCP and SSH handshake, the server key
// check, authentication, the SFTP session and its start folder.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sftp/sftp_client.hpp"
#include "sftp/ssh_auth.hpp"
#include "sftp/ssh_connection.hpp"

namespace tarnel::sftp {

// Where and as whom to connect, once the client has been resolved.
struct Target {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  std::vector<std::string> keys;
  std::string client_id;
  std::optional<std::string> password;
  std::string path;  // the client's start folder (may be empty)
  bool save_given_password = true;
};

struct Opened {
  std::shared_ptr<SshConnection> ssh;
  std::shared_ptr<SftpClient> sftp;
  std::string root;
  std::optional<std::string> password_used;
};

// A failed connect, with the text for the user.
struct ConnectError : std::runtime_error {
  explicit ConnectError(const std::string& text) : std::runtime_error(text) {}
};

// The 15 s text.
std::string no_answer_text(const std::string& host, std::uint16_t port);

// Runs the whole connection. Throws ConnectError.
Opened open_target(const Target& t, const Credentials& creds);

// Opens the SFTP session on an authenticated connection and finds the root.
// Throws ConnectError.
std::pair<std::shared_ptr<SftpClient>, std::string> sftp_session_open(
    const std::shared_ptr<SshConnection>& ssh, const std::string& host, const std::string& path);

}  // namespace tarnel::sftp
