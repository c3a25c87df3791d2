#pragma once
// User authentication on a new SSH connection, in a fixed order: the client's
// key, the SSH agent, the default key files, the password (with
// keyboard-interactive). Each step has its own time limit.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sftp/ssh_connection.hpp"

namespace tarnel::sftp {

// What authentication needs of the credential store and the key store.
struct Credentials {
  // The private key text stored under a key id (OpenSSH or PEM form).
  std::function<std::optional<std::string>(const std::string& key_id)> stored_key;
  // The password saved for a client.
  std::function<std::optional<std::string>(const std::string& client_id)> saved_password;
  // Saves a password for a client; failures are ignored.
  std::function<void(const std::string& client_id, const std::string& password)> save_password;
};

struct AuthInput {
  std::string host;  // for the time-out texts
  std::string user;
  std::vector<std::string> keys;  // the client's key list (at most one)
  std::string client_id;
  std::optional<std::string> given_password;
  bool save_given_password = true;
};

// The end of authentication without success: a time-out text or a marker.
struct AuthFailure : std::runtime_error {
  explicit AuthFailure(const std::string& text) : std::runtime_error(text) {}
};

// Runs the sequence. Returns the password that authenticated (none when a
// key or the agent did). Throws AuthFailure.
std::optional<std::string> authenticate(SshConnection& conn, const AuthInput& in, const Credentials& creds);

// "{home}/.ssh/{name}" for each name, leaving out the excluded texts.
std::vector<std::string> ssh_dir_paths(const std::string& home, const std::vector<std::string>& names,
                                       const std::vector<std::string>& excluded);

// The agent socket of this session (SSH_AUTH_SOCK), or empty.
std::string agent_socket();

// The public keys an agent holds (type name and blob), or nothing when the
// agent cannot be reached or its answer cannot be read.
struct AgentIdentity {
  std::string type;
  std::string blob;
};
std::optional<std::vector<AgentIdentity>> agent_identities(const std::string& socket_path);

// The time-out text of a step.
std::string step_timeout_text(const std::string& host, const std::string& step);

inline constexpr const char* kStepKey = "l'authentification par clé";
inline constexpr const char* kStepAgent = "l'authentification par l'agent SSH";
inline constexpr const char* kStepPassword = "la vérification du mot de passe";
inline constexpr const char* kStepSftp =
    "l'ouverture de la session SFTP (le SFTP est peut-être désactivé sur ce serveur)";

}  // namespace tarnel::sftp
