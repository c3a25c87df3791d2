#pragma once
// A client's SFTP connection to OpenSSH's sshd, the assistant server started,
// and a session "tok" on the sshd's play folder.
#include "mcp_fixture.hpp"
#include "sftp_fixture.hpp"

namespace tarnel::test {

class OnSftpSession : public ::testing::Test {
 protected:
  void SetUp() override {
    conn = connect_key(h, "k", d.port(), d.user(), "Prod");
    testing::internal::CaptureStderr();
    port = start_server(h);
    testing::internal::GetCapturedStderr();
    root = d.root().string();
    add_session(h, "tok", root, "Prod", Emplacement::Kind::Sftp, conn);
  }
  std::filesystem::path at(const std::string& rel) const { return d.root() / rel; }

  Sshd d;
  Profile prof;
  Harness h;
  std::uint32_t conn = 0;
  std::uint16_t port = 0;
  std::string root;
};

// Starts the assistant server of `h` with a session "tok" on the folder "/"
// of a client connected with the test key to the asyncssh server `srv`;
// answers the server's port.
inline std::uint16_t serve_asyncssh_root(Harness& h, AsyncSshd& srv, const std::string& label) {
  auto conn = connect_key(h, "a", srv.port(), "u");
  testing::internal::CaptureStderr();
  auto port = start_server(h);
  testing::internal::GetCapturedStderr();
  add_session(h, "tok", "/", label, Emplacement::Kind::Sftp, conn);
  return port;
}

}  // namespace tarnel::test
