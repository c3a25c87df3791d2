// Copies that fail, are cancelled, or meet a server that sends less or more
// than it announced, over SFTP (asyncssh, OpenSSH's sshd) and FTP
// (pyftpdlib with the faults of its script): the earlier destination stays
// byte for byte, no temporary file is left, and the transfer says so. A copy
// that succeeds replaces the file whole, with the old file's permission bits,
// and nothing else ever shows partial content under the final name.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <sstream>
#include <thread>

#include "fs/staged_file.hpp"
#include "apercu/local_copy.hpp"
#include "ftp/file_ops.hpp"
#include "ftp_command_fixture.hpp"
#include "pipe_source.hpp"
#include "sftp_fixture.hpp"
#include "platform/folders.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

const std::string kEarlier = "the earlier content, which must survive\n";
constexpr std::size_t kNewSize = 1u << 20;
constexpr long kFullDisk = 600000;  // bytes a "full disk" takes, below kNewSize

std::string new_content(std::size_t n = kNewSize) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  return s;
}

std::uint32_t mode_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// A local file no process may read, the root user's included: /proc's
// write-only files refuse reading to everyone.
sfs::path unreadable_source(const sfs::path& dir) {
  if (::geteuid() == 0) return "/proc/sys/vm/compact_memory";
  auto p = dir / "locked.bin";
  write_file(p, "secret");
  ::chmod(p.c_str(), 0);
  return p;
}

enum class Fault { SourceUnreadable, DestinationRefused, Dropped, Cancelled, Short, Endless, DiskFull };

struct Case {
  const char* name;
  bool ftp;
  bool upload;
  Fault fault;
};

// Uploads have no "short" and "endless" cases: the program is the sender.
const Case kCases[] = {
    {"SftpDownloadSourceUnreadable", false, false, Fault::SourceUnreadable},
    {"SftpDownloadDestinationRefused", false, false, Fault::DestinationRefused},
    {"SftpDownloadDropped", false, false, Fault::Dropped},
    {"SftpDownloadCancelled", false, false, Fault::Cancelled},
    {"SftpDownloadShort", false, false, Fault::Short},
    {"SftpDownloadEndless", false, false, Fault::Endless},
    {"SftpDownloadDiskFull", false, false, Fault::DiskFull},
    {"SftpUploadSourceUnreadable", false, true, Fault::SourceUnreadable},
    {"SftpUploadDestinationRefused", false, true, Fault::DestinationRefused},
    {"SftpUploadDropped", false, true, Fault::Dropped},
    {"SftpUploadCancelled", false, true, Fault::Cancelled},
    {"SftpUploadDiskFull", false, true, Fault::DiskFull},
    {"FtpDownloadSourceUnreadable", true, false, Fault::SourceUnreadable},
    {"FtpDownloadDestinationRefused", true, false, Fault::DestinationRefused},
    {"FtpDownloadDropped", true, false, Fault::Dropped},
    {"FtpDownloadCancelled", true, false, Fault::Cancelled},
    {"FtpDownloadShort", true, false, Fault::Short},
    {"FtpDownloadEndless", true, false, Fault::Endless},
    {"FtpDownloadDiskFull", true, false, Fault::DiskFull},
    {"FtpUploadSourceUnreadable", true, true, Fault::SourceUnreadable},
    {"FtpUploadDestinationRefused", true, true, Fault::DestinationRefused},
    {"FtpUploadDropped", true, true, Fault::Dropped},
    {"FtpUploadCancelled", true, true, Fault::Cancelled},
    {"FtpUploadDiskFull", true, true, Fault::DiskFull},
};

// The case's name in the test's listing.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// One server of either kind, started with the case's fault.
struct Server {
  std::unique_ptr<AsyncSshd> sftp;
  std::unique_ptr<Pyftpd> ftp;
  std::uint32_t conn = 0;

  Server(Harness& h, const Case& c) {
    if (c.ftp) {
      Pyftpd::Options o;
      if (!c.upload) {
        if (c.fault == Fault::SourceUnreadable) o.fault = "deny-retr";
        if (c.fault == Fault::Dropped) o.fault = "drop";
        if (c.fault == Fault::Short) o.fault = "short";
        if (c.fault == Fault::Endless) o.fault = "endless";
        if (c.fault == Fault::Cancelled) o.throttle = 128 * 1024;
      } else {
        if (c.fault == Fault::Dropped) o.fault = "stor-drop";
        if (c.fault == Fault::DiskFull) o.fsize = kFullDisk;
      }
      ftp = std::make_unique<Pyftpd>(o);
      put_ftp_client("f", ftp->port(), "aucun");
      conn = ftp_connect_ok(h, "f");
      return;
    }
    std::vector<std::string> args;
    auto fault = [&](const char* what) { args.insert(args.end(), {"--fault", what, "--fault-file", "src.bin"}); };
    if (!c.upload && c.fault == Fault::SourceUnreadable) fault("deny");
    if (c.fault == Fault::Short) fault("short");
    if (c.fault == Fault::Endless) fault("endless");
    if (c.upload && c.fault == Fault::DiskFull) args.insert(args.end(), {"--fsize", std::to_string(kFullDisk)});
    sftp = std::make_unique<AsyncSshd>(args);
    conn = connect_key(h, "a", sftp->port(), "u");
  }
  const sfs::path& root() const { return ftp ? ftp->root() : sftp->root(); }
  std::string protocol() const { return ftp ? "ftp" : "sftp"; }
};

class FailedCopy : public ::testing::TestWithParam<Case> {
 protected:
  Profile prof;
  Harness h;
};

TEST_P(FailedCopy, LeavesTheEarlierDestinationAndNoTemporaryFile) {
  const Case& c = GetParam();
  // The server is patient while the test holds it frozen.
  ChangedLimits patient([](sftp::Limits& l) {
    l.request = sftp::Millis(120000);
    l.probe = sftp::Millis(120000);
  });
  Server srv(h, c);
  const auto local = fresh_dir(std::string("replace-") + c.name);
  const auto up = srv.root() / "up";
  sfs::create_directories(up);
  const sfs::path dest_folder = c.upload ? up : local;

  // The source, and the earlier destination it would replace.
  sfs::path src = local / "src.bin";
  std::optional<PipeSource> pipe;
  if (c.upload) {
    if (c.fault == Fault::SourceUnreadable) {
      src = unreadable_source(local);
    } else if (c.fault == Fault::Cancelled) {
      pipe.emplace(src);
    } else {
      write_file(src, new_content());
    }
  } else {
    write_file(srv.root() / "src.bin", new_content());
  }
  const std::string source_arg = c.upload ? src.string() : "/src.bin";
  const sfs::path dest = dest_folder / src.filename();
  if (c.fault == Fault::DestinationRefused) {
    write_file(dest / "inside", kEarlier);
  } else {
    write_file(dest, kEarlier);
  }
  const std::string target = c.upload ? "/up" : local.string();

  std::optional<FileSizeLimit> full;
  if (c.fault == Fault::DiskFull && !c.upload) full.emplace(kFullDisk);
  if (c.fault == Fault::Dropped && srv.sftp) srv.sftp->control("drop-every 300000");
  if (c.fault == Fault::Cancelled && srv.sftp && !c.upload) srv.sftp->control("freeze-after 300000");

  auto id = start_transfer(h, start_args(srv.protocol(), srv.conn, c.upload,
                                         Json::array({source(source_arg, false)}), target));
  if (c.fault == Fault::Cancelled) {
    if (pipe) {
      ASSERT_TRUE(pipe->write(262144 + 1000));
    }
    ASSERT_TRUE(wait_bytes(h, id, 5));
    h.ok("transfer_cancel", {{"id", id}});
    if (pipe) {
      pipe->write(262144);  // the flag is read before the next piece goes out
      pipe->close();
    }
    if (srv.sftp && !c.upload) srv.sftp->control("thaw");
  }
  // Well within the clients' time-outs (60 s): a server that falls silent
  // after a failed write fails the case instead of ending it late.
  auto end = wait_end(h, id, std::chrono::seconds(30));
  full.reset();

  EXPECT_EQ(end["state"], c.fault == Fault::Cancelled ? "annule" : "erreur") << end.dump();
  if (c.fault == Fault::Short) {
    EXPECT_NE(end["error"].get<std::string>().find("Copie incomplète"), std::string::npos) << end.dump();
  }
  if (c.fault == Fault::Endless) {
    EXPECT_NE(end["error"].get<std::string>().find("Copie arrêtée"), std::string::npos) << end.dump();
  }
  if (c.fault == Fault::DestinationRefused) {
    EXPECT_TRUE(sfs::is_directory(dest));
    EXPECT_EQ(read_file(dest / "inside"), kEarlier);
  } else {
    EXPECT_EQ(read_file(dest), kEarlier);
  }
  EXPECT_EQ(staged_left(dest_folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Table, FailedCopy, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A copy over an existing file: the new content, the old permission bits, no
// temporary file; and at no moment partial content under the final name.
class Replace : public ::testing::Test {
 protected:
  // Reads `path` until `done`, recording every content that was neither
  // `before` nor `after`.
  struct Poller {
    Poller(sfs::path path, std::string before, std::string after)
        : thread([this, path, before = std::move(before), after = std::move(after)] {
            while (!stop.load()) {
              std::error_code ec;
              if (!sfs::exists(path, ec)) {
                ++odd;
                continue;
              }
              auto now = read_file(path);
              if (now == after) ++seen_after;
              else if (now != before) ++odd;
            }
          }) {}
    ~Poller() { finish(); }
    void finish() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    std::atomic<bool> stop{false};
    std::atomic<int> odd{0}, seen_after{0};
    std::thread thread;
  };

  // `root` is the server's folder on this machine, `remote_root` its path
  // on the server ("" for a server whose root is that folder).
  void replace_both_ways(const std::string& protocol, std::uint32_t conn, const sfs::path& root,
                         const std::string& remote_root = "") {
    const std::string fresh = new_content(8u << 20);
    const auto local = fresh_dir("replace-" + protocol);
    // Down: the server's file over a local file of mode 0640.
    write_file(root / "big.bin", fresh);
    write_file(local / "big.bin", kEarlier);
    ::chmod((local / "big.bin").c_str(), 0640);
    {
      Poller poll(local / "big.bin", kEarlier, fresh);
      auto id = start_transfer(h, start_args(protocol, conn, false,
                                             Json::array({source(remote_root + "/big.bin", false)}), local.string()));
      auto end = wait_end(h, id);
      poll.finish();
      EXPECT_EQ(end["state"], "fini") << end.dump();
      EXPECT_EQ(poll.odd.load(), 0);
    }
    EXPECT_EQ(read_file(local / "big.bin"), fresh);
    EXPECT_EQ(mode_of(local / "big.bin"), 0640u);
    EXPECT_EQ(staged_left(local), std::vector<std::string>{});

    // Up, two files in one transfer (over SFTP the first one's rename is
    // collected by the second, the second's at the end): the local file over
    // the server's file of mode 0604.
    const std::string other = new_content(3u << 20) + "up";
    write_file(local / "big.bin", other);
    write_file(local / "small.txt", "small");
    sfs::create_directories(root / "up");
    write_file(root / "up" / "big.bin", kEarlier);
    ::chmod((root / "up" / "big.bin").c_str(), 0604);
    {
      Poller poll(root / "up" / "big.bin", kEarlier, other);
      auto id = start_transfer(h, start_args(protocol, conn, true,
                                             Json::array({source((local / "big.bin").string(), false),
                                                          source((local / "small.txt").string(), false)}),
                                             remote_root + "/up"));
      auto end = wait_end(h, id);
      poll.finish();
      EXPECT_EQ(end["state"], "fini") << end.dump();
      EXPECT_EQ(end["files_done"], 2u);
      EXPECT_EQ(poll.odd.load(), 0);
    }
    EXPECT_EQ(read_file(root / "up" / "big.bin"), other);
    EXPECT_EQ(read_file(root / "up" / "small.txt"), "small");
    if (protocol == "sftp") {
      EXPECT_EQ(mode_of(root / "up" / "big.bin"), 0604u);
    }
    EXPECT_EQ(staged_left(root / "up"), std::vector<std::string>{});
  }

  Profile prof;
  Harness h;
};

TEST_F(Replace, OverSftpWithOpenSsh) {
  Sshd d;
  // sshd serves the whole file system: the server's paths are absolute.
  replace_both_ways("sftp", connect_key(h, "k", d.port(), d.user()), d.root(), d.root().string());
}

TEST_F(Replace, OverSftpWithAsyncssh) {
  AsyncSshd srv({});
  replace_both_ways("sftp", connect_key(h, "a", srv.port(), "u"), srv.root());
}

TEST_F(Replace, OverFtp) {
  Pyftpd srv;
  put_ftp_client("f", srv.port(), "aucun");
  replace_both_ways("ftp", ftp_connect_ok(h, "f"), srv.root());
}

// A server that refuses to rename over a file gets it renamed aside first
// and removed once the new one is in place; one that refuses the temporary
// name gets the file written in place.
TEST_F(Replace, FtpServersThatRefuseTheUsualSteps) {
  const auto local = fresh_dir("replace-ftp-refusals");
  write_file(local / "f.txt", "new content");
  for (const char* fault : {"no-rename-over", "deny-hidden-stor"}) {
    SCOPED_TRACE(fault);
    Pyftpd::Options o;
    o.fault = fault;
    Pyftpd srv(o);
    put_ftp_client("f", srv.port(), "aucun");
    auto conn = ftp_connect_ok(h, "f");
    write_file(srv.root() / "f.txt", kEarlier);
    const auto mark = srv.commands().size();
    auto id = start_transfer(h, start_args("ftp", conn, true, Json::array({source((local / "f.txt").string(), false)}),
                                           "/"));
    auto end = wait_end(h, id);
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_EQ(read_file(srv.root() / "f.txt"), "new content");
    EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
    auto log = logged(srv, mark, {"STOR", "RNFR", "RNTO", "DELE"});
    ASSERT_FALSE(log.empty());
    if (std::string(fault) == "no-rename-over") {
      // After the empty file that tells what a new file gets (STOR, DELE).
      ASSERT_EQ(log.size(), 10u) << ::testing::PrintToString(log);
      EXPECT_EQ(log[5], "RNFR /f.txt");
      EXPECT_TRUE(log[9].starts_with("DELE /.tarnel-") && log[9].ends_with(".old")) << log[9];
    } else {
      EXPECT_EQ(log.back(), "STOR /f.txt");
    }
  }
}

// The SFTP requests of `verbs` in the asyncssh server's log, in order.
// A server without "posix-rename@openssh.com" gets the destination renamed
// aside, the temporary file renamed in its place, then the aside file
// removed; one that refuses the temporary name gets the file written in
// place. Two files over earlier ones in one transfer, which may be copied at
// the same time: a temporary file takes a name only once an old file went
// aside, and an aside file goes only once a temporary file took a name.
TEST_F(Replace, SftpServersThatRefuseTheUsualSteps) {
  const auto local = fresh_dir("replace-sftp-refusals");
  write_file(local / "f.txt", "new f");
  write_file(local / "g.txt", "new g");
  int n = 0;
  for (const char* refusal : {"--no-posix-rename", "--refuse-prefix"}) {
    SCOPED_TRACE(refusal);
    const bool plain_rename = std::string(refusal) == "--no-posix-rename";
    std::vector<std::string> args = {refusal};
    if (!plain_rename) args.push_back(".tarnel-");
    AsyncSshd srv(args);
    auto conn = connect_key(h, "a" + std::to_string(++n), srv.port(), "u");
    for (const char* name : {"f.txt", "g.txt", "beside.txt"}) write_file(srv.root() / name, kEarlier);
    ::chmod((srv.root() / "f.txt").c_str(), 0604);
    srv.control("clearlog");
    auto id = start_transfer(h, start_args("sftp", conn, true,
                                           Json::array({source((local / "f.txt").string(), false),
                                                        source((local / "g.txt").string(), false)}),
                                           "/"));
    auto end = wait_end(h, id);
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_EQ(read_file(srv.root() / "f.txt"), "new f");
    EXPECT_EQ(read_file(srv.root() / "g.txt"), "new g");
    EXPECT_EQ(read_file(srv.root() / "beside.txt"), kEarlier);
    EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
    auto log = requests_logged(srv, {"REMOVE", "RENAME"});
    if (plain_rename) {
      EXPECT_EQ(mode_of(srv.root() / "f.txt"), 0604u);
      ASSERT_EQ(log.size(), 6u) << ::testing::PrintToString(log);
      std::vector<std::string> aside;
      std::size_t placed = 0, removed = 0;
      for (const auto& entry : log) {
        if (entry.starts_with("RENAME /.tarnel-") && entry.ends_with(".part")) {
          EXPECT_LE(++placed, aside.size()) << ::testing::PrintToString(log);
        } else if (entry.starts_with("REMOVE /.tarnel-") && entry.ends_with(".old")) {
          EXPECT_LE(++removed, placed) << ::testing::PrintToString(log);
        } else {
          aside.push_back(entry);
        }
      }
      std::sort(aside.begin(), aside.end());
      EXPECT_EQ(aside, (std::vector<std::string>{"RENAME /f.txt", "RENAME /g.txt"}));
    } else {
      EXPECT_EQ(log, std::vector<std::string>{});
    }
  }
}

// Without "posix-rename@openssh.com" the destination goes aside before the
// rename. A rename then refused, and the old file's way back refused too,
// has the old content written back under the file's name; a connection
// that drops at the rename has the rename made on a new connection.
TEST_F(Replace, SftpRenameThatFailsAfterTheRemoval) {
  const std::string fresh = new_content();
  const auto local = fresh_dir("replace-sftp-rename");
  write_file(local / "f.txt", fresh);
  int n = 0;
  // Each fault also with the transfer cancelled while the server holds the
  // rename: the file's content was all sent, so its fate is told the same.
  for (const char* fault : {"rename", "drop-at-rename"}) {
    for (const bool cancelled : {false, true}) {
      SCOPED_TRACE(std::string(fault) + (cancelled ? ", cancelled" : ""));
      AsyncSshd srv({"--no-posix-rename", "--fault", fault, "--fault-file", "f.txt"});
      auto conn = connect_key(h, "a" + std::to_string(++n), srv.port(), "u");
      write_file(srv.root() / "f.txt", kEarlier);
      if (cancelled) srv.control("freeze-at-rename");
      auto id = start_transfer(
          h, start_args("sftp", conn, true, Json::array({source((local / "f.txt").string(), false)}), "/"));
      if (cancelled) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto rename_held = [&] {
          std::stringstream log(srv.control("log"));
          for (std::string e; std::getline(log, e, '|');) {
            if (e.starts_with("RENAME ") && e.ends_with("/f.txt")) return true;
          }
          return false;
        };
        while (!rename_held()) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the rename never came";
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        h.ok("transfer_cancel", {{"id", id}});
        srv.control("thaw");
      }
      auto end = wait_end(h, id);
      if (std::string(fault) == "rename") {
        // The file's name, left empty, gets its old content back: written
        // there anew, since the server renames nothing onto it. The file
        // being as it was, a cancel is told as such.
        EXPECT_EQ(read_file(srv.root() / "f.txt"), kEarlier);
        EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
        if (cancelled) {
          EXPECT_EQ(end["state"], "annule") << end.dump();
        } else {
          EXPECT_EQ(end["state"], "erreur") << end.dump();
          const std::string error = end["error"].is_string() ? end["error"].get<std::string>() : "";
          EXPECT_EQ(error, fs::old_file_kept_text("Permission denied: rename refused by the test")) << end.dump();
        }
      } else {
        EXPECT_EQ(end["state"], "fini") << end.dump();
        EXPECT_EQ(read_file(srv.root() / "f.txt"), fresh);
        EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
      }
    }
  }
}

// Short and endless files through the other downloads: the local copies of
// open_external and quick previews, the fetch for a drag out, the preview
// bytes of a page.
TEST(AnnouncedSizes, HoldForEveryDownload) {
  Profile prof;
  for (const char* fault : {"short", "endless"}) {
    SCOPED_TRACE(fault);
    const std::string expected = std::string(fault) == "short" ? "Copie incomplète" : "Copie arrêtée";
    Pyftpd::Options o;
    o.fault = fault;
    Pyftpd ftpd(o);
    AsyncSshd sshd({"--fault", fault, "--fault-file", "src.bin"});
    Harness h;
    put_ftp_client("f", ftpd.port(), "aucun");
    auto ftp_conn = ftp_connect_ok(h, "f");
    auto sftp_conn = connect_key(h, "a", sshd.port(), "u");
    write_file(ftpd.root() / "src.bin", new_content());
    write_file(sshd.root() / "src.bin", new_content());
    for (auto [protocol, conn] : {std::pair<std::string, std::uint32_t>{"ftp", ftp_conn}, {"sftp", sftp_conn}}) {
      SCOPED_TRACE(protocol);
      auto e = h.err("transfer_fetch", {{"protocol", protocol},
                                        {"conn", conn},
                                        {"sources", Json::array({source("/src.bin", false)})},
                                        {"label", "Serveur"}});
      EXPECT_NE(e.find(expected), std::string::npos) << e;
      Emplacement place;
      place.kind = protocol == "ftp" ? Emplacement::Kind::Ftp : Emplacement::Kind::Sftp;
      place.conn = conn;
      const auto copy = local_copy_path(folders::cache_dir(), "Serveur", "/src.bin");
      write_file(copy, kEarlier);
      try {
        fetch_remote_local(h.app, place, "Serveur", "/src.bin");
        ADD_FAILURE() << "the local copy succeeded";
      } catch (const CommandError& err) {
        EXPECT_NE(std::string(err.what()).find(expected), std::string::npos) << err.what();
      }
      EXPECT_EQ(read_file(copy), kEarlier);
      EXPECT_EQ(staged_left(copy.parent_path()), std::vector<std::string>{});
    }
    // Nothing of a failed fetch is left for a drag.
    for (const auto& e : sfs::recursive_directory_iterator(folders::cache_dir() / "glisser")) {
      EXPECT_TRUE(e.is_directory()) << e.path();
    }
    auto session = ftp::ftp_session(h.app.state<Ftps>(), ftp_conn);
    try {
      ftp::ftp_fetch_bytes(*session, "/src.bin");
      ADD_FAILURE() << "the preview bytes came";
    } catch (const CommandError& err) {
      EXPECT_NE(std::string(err.what()).find(expected), std::string::npos) << err.what();
    }
  }
}

}  // namespace
