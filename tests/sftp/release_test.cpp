// Connections end whole: after disconnects the process holds no more
// descriptors (sockets, wake-up descriptors) and the server no more sessions
// than before.
#include <gtest/gtest.h>

#include <filesystem>

#include "sftp/client_connect.hpp"
#include "sftp/sftps.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

Json conn_arg(std::uint32_t conn) {
  Json a = Json::object();
  a["conn"] = conn;
  return a;
}

TEST(Release, ConnectAndDisconnectCyclesLeaveNothingOpen) {
  Sshd d;
  Profile prof;
  Harness h;
  auto cycle = [&] {
    auto conn = connect_key(h, "k", d.port(), d.user());
    h.ok("sftp_list", conn_path(conn, d.root().string()));
    EXPECT_TRUE(h.ok("sftp_disconnect", conn_arg(conn)).is_null());
  };
  // The first connection opens what the process keeps for later ones (the
  // key store's bus connection, the random source).
  cycle();
  ASSERT_TRUE(pump_until([&] { return d.sessions().empty(); }));
  const auto before = open_descriptors();
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(pump_until([&] { return d.sessions().empty(); }));
}

// The extra connections of a connection's transfers end with it, and one
// opened after its disconnect is ended at once.
TEST(Release, ExtraConnectionsEndWithTheirConnection) {
  Sshd d;
  Profile prof;
  Harness h;
  put_client("k", "Serveur", d.port(), d.user(), KeySet::get().user_ed25519.string());
  sftp::SftpConn entry;
  auto first = sftp::connect_client("k", std::nullopt, false);
  auto second = sftp::connect_client("k", std::nullopt, false);
  ASSERT_TRUE(pump_until([&] { return d.sessions().size() == 2; }));
  EXPECT_TRUE(entry.add_extra(first.ssh));
  entry.release();
  EXPECT_TRUE(first.ssh->is_closed());
  EXPECT_TRUE(first.sftp->is_closed());
  EXPECT_FALSE(entry.add_extra(second.ssh));
  EXPECT_TRUE(second.ssh->is_closed());
  EXPECT_TRUE(pump_until([&] { return d.sessions().empty(); }));
}

// The server ends the connection each time; the next command reconnects.
TEST(Release, ReconnectionsLeaveNothingOpen) {
  HostileSftpd srv("");
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "k", srv.port(), "u");
  auto server_connections = [&] { return srv.control("conns"); };
  auto cycle = [&] {
    srv.control("abort");
    ASSERT_TRUE(pump_until([&] { return server_connections() == "0"; }));
    h.ok("sftp_list", conn_path(conn, "/"));
  };
  cycle();
  const auto before = open_descriptors();
  for (int i = 0; i < 100; ++i) cycle();
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(server_connections(), "1");
  EXPECT_EQ(statuses(h).size(), 2u * 101u);
}

// Connects that fail after the SSH connection was made: the key refused, and
// no SFTP session.
TEST(Release, FailedConnectsLeaveNothingOpen) {
  HostileSftpd refusing("refuse-sftp");
  Profile prof;
  Harness h;
  put_client("nokey", "Serveur", refusing.port(), "u", KeySet::get().user_other.string());
  put_client("nosftp", "Serveur", refusing.port(), "u", KeySet::get().user_ed25519.string());
  auto attempt = [&](const char* id) {
    Json a = Json::object();
    a["clientId"] = id;
    a["password"] = nullptr;
    EXPECT_FALSE(h.err("sftp_connect", a).empty());
  };
  attempt("nokey");
  attempt("nosftp");
  ASSERT_TRUE(pump_until([&] { return refusing.control("conns") == "0"; }));
  const auto before = open_descriptors();
  for (int i = 0; i < 50; ++i) {
    attempt("nokey");
    attempt("nosftp");
  }
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_TRUE(pump_until([&] { return refusing.control("conns") == "0"; }));
}

}  // namespace
