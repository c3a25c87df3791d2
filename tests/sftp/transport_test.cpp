// The SSH connection layer and the SFTP client against OpenSSH's sshd.
#include <gtest/gtest.h>

#include <thread>

#include "peers.hpp"
#include "sftp/connect.hpp"
#include "sftp/sftp_client.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::sftp;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

Target key_target(const Sshd& d) {
  Target t;
  t.host = "127.0.0.1";
  t.port = d.port();
  t.user = d.user();
  t.keys = {KeySet::get().user_ed25519.string()};
  t.client_id = "c1";
  return t;
}

TEST(Transport, KeyLoginOpensSftpAndFindsTheRoot) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  ASSERT_TRUE(o.sftp);
  EXPECT_FALSE(o.root.empty());
  EXPECT_FALSE(o.password_used);
  EXPECT_FALSE(o.ssh->is_closed());
  EXPECT_EQ(o.sftp->realpath(d.root().string()), d.root().string());
  EXPECT_GT(o.sftp->read_size(), 32768u);
}

TEST(Transport, PipelinedWriteAndReadRoundTrip) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  std::string data(5 * 1024 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  auto path = (d.root() / "big.bin").string();
  auto h = o.sftp->open(path, FXF_WRITE | FXF_CREAT | FXF_TRUNC);
  FileWriter w(*o.sftp, h);
  w.write(data.data(), data.size());
  w.finish();
  o.sftp->close(h);
  EXPECT_EQ(read_file(path), data);
  auto h2 = o.sftp->open(path, FXF_READ);
  std::string back;
  o.sftp->read_stream(h2, 0, UINT64_MAX, [&](const char* p, std::size_t n) {
    back.append(p, n);
    return true;
  });
  o.sftp->close(h2);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
}

TEST(Transport, StatusRepliesKeepTheServerMessage) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  try {
    o.sftp->stat((d.root() / "missing").string());
    FAIL();
  } catch (const SftpError& e) {
    EXPECT_EQ(e.status, 2);
    EXPECT_EQ(std::string(e.what()).rfind("No such file: ", 0), 0u) << e.what();
  }
}

TEST(Transport, ManyThreadsShareOneSession) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  write_file(d.root() / "f.txt", "hello");
  std::atomic<int> ok{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        if (o.sftp->stat((d.root() / "f.txt").string()).size == 5u) ++ok;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 400);
}

TEST(Transport, KilledServerMarksTheConnectionClosed) {
  Sshd d;
  Profile prof;
  auto o = open_target(key_target(d), Credentials{});
  d.signal_sessions(SIGKILL);
  EXPECT_TRUE(pump_until([&] { return o.ssh->is_closed(); }, std::chrono::seconds(5)));
  EXPECT_THROW(o.sftp->stat("/"), SftpError);
}

}  // namespace
