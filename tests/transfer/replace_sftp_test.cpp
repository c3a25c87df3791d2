// Uploads over SFTP that replace a file keep what the user had: the owner,
// group and mode of the file, a link and the file it names; a server whose
// renames never replace a file, or that refuses renames, never costs the old
// file; a write in place that stops says that the file holds part of the new
// content; and the first upload into a folder removes the temporary files
// that earlier copies left there once they are a day old.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <sstream>

#include "fs/kept_copy.hpp"
#include "fs/staged_file.hpp"
#include "pipe_source.hpp"
#include "sftp/transfer_steps.hpp"
#include "sftp_fixture.hpp"
#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

const std::string kOldContent = "the old content, which must survive\n";
constexpr uid_t kUser = 4242;     // the ordinary login of the tests
constexpr gid_t kShared = 4343;   // a group it belongs to
constexpr uid_t kOther = 4444;    // another user

struct stat lstat_of(const sfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

std::string end_error(const Json& end) { return end["error"].is_string() ? end["error"].get<std::string>() : ""; }

// Uploads the files `names` of `local` into the remote folder `target` in
// one transfer; answers its end event.
Json upload_files(Harness& h, std::uint32_t conn, const sfs::path& local, const std::vector<std::string>& names,
                  const std::string& target) {
  Json sources = Json::array();
  for (const auto& n : names) sources.push_back(source((local / n).string(), sfs::is_directory(local / n)));
  return wait_end(h, start_transfer(h, start_args("sftp", conn, true, sources, target)));
}

// The requests of `verbs` in the asyncssh server's log, in order.
// Sets the modification time of `p` (a link itself, not what it names)
// `seconds` in the past.
void age(const sfs::path& p, long seconds) {
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// As root: a file of another owner and group keeps them, and its mode, a
// read-only file its mode; a link keeps its place and the file it names gets the new bytes, whether it
// names a file beside it, one in another folder, through a chain of links
// or one not there yet.
TEST(SftpReplace, OwnerModeAndLinksKeptOnOpenSsh) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file another owner needs root";
  Profile prof;
  Harness h;
  Sshd d;
  auto conn = connect_key(h, "k", d.port(), d.user());
  const auto up = d.root() / "up", far = d.root() / "far";
  write_file(up / "owned.txt", kOldContent);
  ASSERT_EQ(::chown((up / "owned.txt").c_str(), kUser, kShared), 0);
  ::chmod((up / "owned.txt").c_str(), 0640);
  write_file(up / "readonly.txt", kOldContent);
  ::chmod((up / "readonly.txt").c_str(), 0444);
  write_file(up / "target.txt", kOldContent);
  sfs::create_symlink("target.txt", up / "beside.txt");
  write_file(far / "real.txt", kOldContent);
  ::chmod((far / "real.txt").c_str(), 0604);
  sfs::create_symlink(far / "real.txt", up / "absolute.txt");
  write_file(far / "end.txt", kOldContent);
  sfs::create_symlink("../far/end.txt", up / "hop.txt");
  sfs::create_symlink("hop.txt", up / "chain.txt");
  sfs::create_symlink("../far/new.txt", up / "dangling.txt");
  const std::vector<std::string> names = {"owned.txt", "readonly.txt", "beside.txt", "absolute.txt", "chain.txt", "dangling.txt"};
  const auto local = fresh_dir("replace-sftp-keep");
  for (const auto& n : names) write_file(local / n, "new " + n);

  auto end = upload_files(h, conn, local, names, up.string());
  EXPECT_EQ(end["state"], "fini") << end.dump();

  EXPECT_EQ(read_file(up / "owned.txt"), "new owned.txt");
  auto owned = lstat_of(up / "owned.txt");
  EXPECT_EQ(owned.st_uid, kUser);
  EXPECT_EQ(owned.st_gid, kShared);
  EXPECT_EQ(owned.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(up / "readonly.txt"), "new readonly.txt");
  EXPECT_EQ(lstat_of(up / "readonly.txt").st_mode & 07777, 0444u);
  struct Link {
    const char* name;
    sfs::path target_text;  // what the link holds
    sfs::path named;        // the file it names
  };
  for (const auto& l : {Link{"beside.txt", "target.txt", up / "target.txt"},
                        Link{"absolute.txt", far / "real.txt", far / "real.txt"},
                        Link{"chain.txt", "hop.txt", far / "end.txt"},
                        Link{"dangling.txt", "../far/new.txt", far / "new.txt"}}) {
    SCOPED_TRACE(l.name);
    ASSERT_TRUE(sfs::is_symlink(up / l.name));
    EXPECT_EQ(sfs::read_symlink(up / l.name), l.target_text);
    EXPECT_EQ(read_file(l.named), "new " + std::string(l.name));
  }
  EXPECT_TRUE(sfs::is_symlink(up / "hop.txt"));
  EXPECT_EQ(lstat_of(far / "real.txt").st_mode & 07777, 0604u);
  EXPECT_EQ(staged_left(up), std::vector<std::string>{});
  EXPECT_EQ(staged_left(far), std::vector<std::string>{});
}

// Files with other names (hard links) keep them: the listing of their
// folder, made by the first upload into it, shows their link counts, and
// they are written in place; the other files of the folder are replaced by
// new ones. The small files go several at a time, so uploads of other lanes
// wait for the listing under way before they rename.
TEST(SftpReplace, FilesWithOtherNamesWrittenInPlace) {
  Profile prof;
  Harness h;
  Sshd d;
  auto conn = connect_key(h, "k", d.port(), d.user());
  const auto up = d.root() / "up", far = d.root() / "far";
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt", "d.txt"};
  for (const auto& n : names) write_file(up / n, kOldContent);
  sfs::create_directories(far);
  sfs::create_hard_link(up / "a.txt", far / "a-twin.txt");
  sfs::create_hard_link(up / "c.txt", up / "c-twin.txt");
  std::vector<ino_t> before;
  for (const auto& n : names) before.push_back(lstat_of(up / n).st_ino);
  const auto local = fresh_dir("replace-sftp-hardlinks");
  for (const auto& n : names) write_file(local / n, "new " + n);

  auto end = upload_files(h, conn, local, names, up.string());
  EXPECT_EQ(end["state"], "fini") << end.dump();
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(read_file(up / names[i]), "new " + names[i]);
    const bool linked = names[i] == "a.txt" || names[i] == "c.txt";
    EXPECT_EQ(lstat_of(up / names[i]).st_ino == before[i], linked);
  }
  EXPECT_EQ(read_file(far / "a-twin.txt"), "new a.txt");
  EXPECT_EQ(read_file(up / "c-twin.txt"), "new c.txt");
  EXPECT_EQ(staged_left(up), std::vector<std::string>{});
}

// The asyncssh server run as the ordinary user kUser (also in the group
// kShared), serving `root`. Its keys are copies the user may read.
class UserSftpServer {
 public:
  explicit UserSftpServer(const sfs::path& root) {
    const auto& keys = KeySet::get();
    const auto dir = root.parent_path() / "keys";
    sfs::create_directories(dir);
    sfs::copy_file(keys.host_ed25519, dir / "host", sfs::copy_options::overwrite_existing);
    sfs::copy_file(keys.dir / "authorized_keys", dir / "authorized_keys", sfs::copy_options::overwrite_existing);
    for (const char* f : {"", "/host", "/authorized_keys"}) {
      EXPECT_EQ(::chown((dir.string() + f).c_str(), kUser, kUser), 0);
    }
    const auto script = sfs::path(TARNEL_SOURCE_DIR) / "tests" / "sftp" / "peers" / "asyncssh_server.py";
    proc_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid", std::to_string(kUser), "--regid", std::to_string(kUser),
                                 "--groups", std::to_string(kShared), "--", "/usr/bin/python3", script.string(),
                                 "--host-key", (dir / "host").string(), "--authorized-keys",
                                 (dir / "authorized_keys").string(), "--root", root.string()},
        std::map<std::string, std::string>{{"HOME", "/"}}, true);
    port_ = static_cast<std::uint16_t>(std::atoi(proc_->read_line(60000).c_str()));
    if (port_ == 0) ADD_FAILURE() << "the server did not start";
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Child> proc_;
  std::uint16_t port_ = 0;
};

// A folder every user may enter, removed at the end.
class OpenFolder {
 public:
  OpenFolder() {
    char tmpl[] = "/tmp/tarnel-owners-XXXXXX";
    EXPECT_NE(::mkdtemp(tmpl), nullptr);
    path_ = tmpl;
    ::chmod(tmpl, 0755);
  }
  ~OpenFolder() {
    std::error_code ec;
    sfs::remove_all(path_, ec);
  }
  const sfs::path& path() const { return path_; }

 private:
  sfs::path path_;
};

// The temporary file of a replacement is never more open than the file it
// replaces: it has the old file's bits before its first byte.
TEST(SftpReplace, TemporaryFileNoMoreOpenThanTheOldOne) {
  Profile prof;
  Harness h;
  AsyncSshd srv({});
  write_file(srv.root() / "secret.txt", kOldContent);
  ::chmod((srv.root() / "secret.txt").c_str(), 0600);
  auto conn = connect_key(h, "a", srv.port(), "u");
  const auto local = fresh_dir("replace-sftp-private");
  PipeSource pipe(local / "secret.txt");
  auto id = start_transfer(
      h, start_args("sftp", conn, true, Json::array({source((local / "secret.txt").string(), false)}), "/"));
  ASSERT_TRUE(pipe.write(262144 + 1000));
  // Once bytes reached the temporary file, every request sent before them
  // was handled.
  sfs::path temp;
  ASSERT_TRUE(pump_until(
      [&] {
        auto names = staged_left(srv.root());
        if (names.empty()) return false;
        temp = srv.root() / names[0];
        std::error_code ec;
        return sfs::file_size(temp, ec) > 0 && !ec;
      },
      std::chrono::seconds(30)));
  EXPECT_EQ(lstat_of(temp).st_mode & 07777, 0600u);
  pipe.close();
  auto end = wait_end(h, id);
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(lstat_of(srv.root() / "secret.txt").st_mode & 07777, 0600u);
  EXPECT_EQ(read_file(srv.root() / "secret.txt"), std::string(262144 + 1000, 'p'));
}

// An ordinary login cannot give a file another owner: the user's own file is
// replaced whole (a new file takes its name), while another user's file that
// the user may write through its group is written in place and keeps its
// owner, group and mode; so is one in a folder the user may not write.
TEST(SftpReplace, OrdinaryLoginWritesOtherUsersFilesInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the server as another user";
  OpenFolder top;
  const auto root = top.path() / "root";
  sfs::create_directories(root / "locked");
  ASSERT_EQ(::chown(root.c_str(), kUser, kUser), 0);
  ::chmod((root / "locked").c_str(), 0755);
  struct File {
    sfs::path path;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    bool in_place;
  };
  const std::vector<File> files = {
      {root / "own.txt", kUser, kUser, 0640, false},
      {root / "shared.txt", kOther, kShared, 0664, true},
      {root / "locked" / "shared.txt", kOther, kShared, 0664, true},
  };
  std::vector<ino_t> before;
  for (const auto& f : files) {
    write_file(f.path, kOldContent);
    ASSERT_EQ(::chown(f.path.c_str(), f.uid, f.gid), 0);
    ::chmod(f.path.c_str(), f.mode);
    before.push_back(lstat_of(f.path).st_ino);
  }
  UserSftpServer srv(root);
  Profile prof;
  Harness h;
  auto conn = connect_key(h, "u", srv.port(), "u");
  const auto local = fresh_dir("replace-sftp-ordinary");
  write_file(local / "own.txt", "new own");
  write_file(local / "shared.txt", "new shared");
  auto end = upload_files(h, conn, local, {"own.txt", "shared.txt"}, "/");
  EXPECT_EQ(end["state"], "fini") << end.dump();
  end = upload_files(h, conn, local, {"shared.txt"}, "/locked");
  EXPECT_EQ(end["state"], "fini") << end.dump();

  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    SCOPED_TRACE(f.path.string());
    EXPECT_EQ(read_file(f.path), f.path.filename() == "own.txt" ? "new own" : "new shared");
    auto st = lstat_of(f.path);
    EXPECT_EQ(st.st_uid, f.uid);
    EXPECT_EQ(st.st_gid, f.gid);
    EXPECT_EQ(st.st_mode & 07777, f.mode);
    EXPECT_EQ(st.st_ino == before[i], f.in_place);
    EXPECT_EQ(staged_left(f.path.parent_path()), std::vector<std::string>{});
  }
}

// Another user of the server (kOther) reading every entry of `folder` it can
// open, as long as it lives (tests/sftp/peers/read_staged.py).
class OtherReader {
 public:
  OtherReader(const sfs::path& folder, const std::string& mark) : stop_(folder.parent_path() / "stop-reader") {
    const auto script = sfs::path(TARNEL_SOURCE_DIR) / "tests" / "sftp" / "peers" / "read_staged.py";
    proc_ = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/setpriv", "--reuid", std::to_string(kOther), "--regid",
                                 std::to_string(kOther), "--clear-groups", "--", "/usr/bin/python3", script.string(),
                                 folder.string(), mark, stop_.string(), "300"},
        std::map<std::string, std::string>{}, true);
    EXPECT_EQ(proc_->read_line(30000), "READY");
  }
  // Stops it; answers what it saw ("" when it read nothing it should not).
  std::string finish() {
    write_file(stop_, "");
    return proc_->read_line(30000);
  }

 private:
  sfs::path stop_;
  std::unique_ptr<Child> proc_;
};

// Another user of the server who reads the folder while a 0600 file is saved
// 50 times never reads the new content: the temporary file is made 0600 by
// its OPEN, not narrowed after it. As root over OpenSSH and as an ordinary
// login.
TEST(SftpReplace, NewContentOfAPrivateFileNeverReadByAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "reads as another user";
  struct Row {
    const char* name;
    bool ordinary;
  };
  for (const Row row : {Row{"OpenSSH, root", false}, Row{"ordinary login", true}}) {
    SCOPED_TRACE(row.name);
    OpenFolder top;
    const auto root = top.path() / "root";
    sfs::create_directories(root);
    const uid_t owner = row.ordinary ? kUser : 0;
    ASSERT_EQ(::chown(root.c_str(), owner, owner), 0);
    ::chmod(root.c_str(), 0755);
    const auto file = root / "secret.txt";
    write_file(file, kOldContent);
    ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    ::chmod(file.c_str(), 0600);
    std::unique_ptr<Sshd> sshd;
    std::unique_ptr<UserSftpServer> user;
    if (row.ordinary) {
      user = std::make_unique<UserSftpServer>(root);
    } else {
      sshd = std::make_unique<Sshd>();
    }
    Profile prof;
    Harness h;
    auto conn =
        row.ordinary ? connect_key(h, "u", user->port(), "u") : connect_key(h, "r", sshd->port(), sshd->user());
    const std::string path = row.ordinary ? "/secret.txt" : file.string();
    const std::string mark = "private-mark-";
    OtherReader reader(root, mark);
    for (int i = 0; i < 50; ++i) {
      h.ok("sftp_write", write_args(conn, path, mark + std::to_string(i) + std::string(100000, 's')));
    }
    EXPECT_EQ(reader.finish(), "");
    EXPECT_EQ(lstat_of(file).st_mode & 07777, 0600u);
    EXPECT_EQ(read_file(file).substr(0, mark.size() + 2), mark + "49");
  }
}

// A server that refuses to change the bits of an open file (internal-sftp
// "-P fsetstat") gets the file written in place, as one that refuses its
// owner: it keeps its own bits, never those the server gives new files.
// The same saves and uploads on a server that allows it replace the file
// through a new one with the old file's bits. A new file gets the bits the
// server gives new files either way.
TEST(SftpReplace, RefusedBitsWriteTheFileInPlace) {
  struct File {
    const char* name;
    mode_t mode;  // 0: not there before
  };
  const File files[] = {{"private.txt", 0600}, {"shared.txt", 0644}, {"group.txt", 0640}, {"new.txt", 0}};
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "fsetstat refused" : "fsetstat allowed");
    Sshd::Options o;
    if (refused) o.sftp_args = "-P fsetstat";
    Sshd d(o);
    Profile prof;
    Harness h;
    auto conn = connect_key(h, "k", d.port(), d.user());
    const auto local = fresh_dir("replace-sftp-bits");
    for (const bool upload : {false, true}) {
      SCOPED_TRACE(upload ? "upload" : "save");
      const auto dir = d.root() / (upload ? "up" : "save");
      sfs::create_directories(dir);
      std::map<std::string, ino_t> before;
      for (const auto& f : files) {
        if (!f.mode) continue;
        write_file(dir / f.name, kOldContent);
        ::chmod((dir / f.name).c_str(), f.mode);
        before[f.name] = lstat_of(dir / f.name).st_ino;
      }
      for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string text = std::string("new ") + f.name;
        if (upload) {
          write_file(local / f.name, text);
          ::chmod((local / f.name).c_str(), 0755);
          auto end = upload_files(h, conn, local, {f.name}, dir.string());
          EXPECT_EQ(end["state"], "fini") << end.dump();
        } else {
          h.ok("sftp_write", write_args(conn, (dir / f.name).string(), text));
        }
        EXPECT_EQ(read_file(dir / f.name), text);
        const auto st = lstat_of(dir / f.name);
        EXPECT_EQ(st.st_mode & 07777, f.mode ? f.mode : 0644u);
        if (f.mode) {
          EXPECT_EQ(st.st_ino == before[f.name], refused);
        }
      }
      EXPECT_EQ(staged_left(dir), std::vector<std::string>{});
    }
  }
}

// A server without "posix-rename@openssh.com": the old file goes aside, the
// new one takes its name, then the aside file goes; a new file costs one
// rename. When the new file cannot take the name, the old one is put back.
TEST(SftpReplace, ServerWithoutPosixRename) {
  Profile prof;
  Harness h;
  const auto local = fresh_dir("replace-sftp-plain");
  write_file(local / "f.txt", "new f");
  write_file(local / "g.txt", "new g");
  const std::vector<std::string> verbs = {"RENAME", "POSIX-RENAME", "REMOVE"};
  {
    SCOPED_TRACE("replaced");
    AsyncSshd srv({"--no-posix-rename"});
    write_file(srv.root() / "f.txt", kOldContent);
    auto conn = connect_key(h, "a", srv.port(), "u");
    srv.control("clearlog");
    auto end = upload_files(h, conn, local, {"f.txt"}, "/");
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_EQ(read_file(srv.root() / "f.txt"), "new f");
    EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
    auto log = requests_logged(srv, verbs);
    ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
    EXPECT_EQ(log[0], "RENAME /f.txt");
    EXPECT_TRUE(log[1].starts_with("RENAME /.tarnel-") && log[1].ends_with(".part")) << log[1];
    EXPECT_TRUE(log[2].starts_with("REMOVE /.tarnel-") && log[2].ends_with(".old")) << log[2];

    // A file new on the server: its temporary file takes the name at once.
    srv.control("clearlog");
    end = upload_files(h, conn, local, {"g.txt"}, "/");
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_EQ(read_file(srv.root() / "g.txt"), "new g");
    log = requests_logged(srv, verbs);
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    EXPECT_TRUE(log[0].starts_with("RENAME /.tarnel-")) << log[0];
  }
  {
    SCOPED_TRACE("put back");
    AsyncSshd srv({"--no-posix-rename", "--fault", "rename-part", "--fault-file", "f.txt"});
    write_file(srv.root() / "f.txt", kOldContent);
    auto conn = connect_key(h, "b", srv.port(), "u");
    auto end = upload_files(h, conn, local, {"f.txt"}, "/");
    EXPECT_EQ(end["state"], "erreur") << end.dump();
    EXPECT_EQ(end_error(end), fs::old_file_kept_text("Permission denied: rename refused by the test"));
    EXPECT_EQ(read_file(srv.root() / "f.txt"), kOldContent);
    EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
  }
}

// Without "posix-rename@openssh.com", an old file set aside that the server
// will not remove is told, with where it stays, by the save (beside its
// time) and by the upload (its end text), though the new content took the
// file's name.
TEST(SftpReplace, AnOldFileTheServerKeepsIsTold) {
  Profile prof;
  Harness h;
  AsyncSshd srv({"--no-posix-rename", "--refuse-remove-suffix", ".old"});
  auto conn = connect_key(h, "a", srv.port(), "u");
  const auto local = fresh_dir("replace-sftp-kept-aside");
  write_file(local / "up.txt", "new up");
  const std::string refusal = "Permission denied: removal refused by the test";
  for (const bool upload : {false, true}) {
    SCOPED_TRACE(upload ? "upload" : "save");
    const std::string name = upload ? "up.txt" : "save.txt";
    write_file(srv.root() / name, kOldContent);
    const auto before = staged_left(srv.root());
    std::string told;
    if (upload) {
      auto end = upload_files(h, conn, local, {name}, "/");
      told = end_error(end);
    } else {
      auto saved = h.ok("sftp_write", write_args(conn, "/" + name, "new save"));
      ASSERT_TRUE(saved.is_object()) << saved.dump();
      EXPECT_EQ(saved["mtime"].get<std::uint64_t>(), std::uint64_t(lstat_of(srv.root() / name).st_mtime) * 1000);
      told = saved["note"].get<std::string>();
    }
    EXPECT_EQ(read_file(srv.root() / name), upload ? "new up" : "new save");
    auto now = staged_left(srv.root());
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u) << ::testing::PrintToString(now);
    EXPECT_EQ(read_file(srv.root() / added[0]), kOldContent);
    EXPECT_EQ(told, fs::aside_left_text("/" + added[0], refusal));
  }
}

// A server that refuses renames altogether gets the files written in place:
// the old files' own inodes hold the new content, nothing else is left.
TEST(SftpReplace, ServerThatRefusesRenamesGetsFilesWrittenInPlace) {
  Profile prof;
  Harness h;
  AsyncSshd srv({"--refuse-rename"});
  const auto local = fresh_dir("replace-sftp-norename");
  std::vector<ino_t> before;
  for (const char* n : {"a.txt", "b.txt"}) {
    write_file(srv.root() / n, kOldContent);
    before.push_back(lstat_of(srv.root() / n).st_ino);
  }
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) write_file(local / n, std::string("new ") + n);
  // A file large enough to go out on its own, beside the small ones.
  const std::string big(3u << 20, 'b');
  write_file(local / "big.bin", big);
  write_file(srv.root() / "big.bin", kOldContent);
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto end = upload_files(h, conn, local, {"a.txt", "big.bin", "b.txt", "c.txt"}, "/");
  EXPECT_EQ(end["state"], "fini") << end.dump();
  for (const char* n : {"a.txt", "b.txt", "c.txt"}) EXPECT_EQ(read_file(srv.root() / n), std::string("new ") + n);
  EXPECT_EQ(read_file(srv.root() / "big.bin"), big);
  EXPECT_EQ(lstat_of(srv.root() / "a.txt").st_ino, before[0]);
  EXPECT_EQ(lstat_of(srv.root() / "b.txt").st_ino, before[1]);
  EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
}

// A rename refused in one folder (onto one file there) writes that file in
// place; the files of another folder are still replaced through a new file.
TEST(SftpReplace, ARenameRefusedInOneFolderLeavesTheOthersReplaced) {
  Profile prof;
  Harness h;
  AsyncSshd srv({"--fault", "rename", "--fault-file", "a.txt"});
  const auto local = fresh_dir("replace-sftp-onefolder");
  for (const char* n : {"one/a.txt", "two/b.txt"}) {
    sfs::create_directories((srv.root() / n).parent_path());
    sfs::create_directories((local / n).parent_path());
    write_file(srv.root() / n, kOldContent);
    write_file(local / n, std::string("new ") + n);
  }
  const auto a_before = lstat_of(srv.root() / "one/a.txt").st_ino;
  const auto b_before = lstat_of(srv.root() / "two/b.txt").st_ino;
  auto conn = connect_key(h, "a", srv.port(), "u");
  auto end = upload_files(h, conn, local, {"one", "two"}, "/");
  EXPECT_EQ(end["state"], "fini") << end.dump();
  EXPECT_EQ(read_file(srv.root() / "one/a.txt"), "new one/a.txt");
  EXPECT_EQ(read_file(srv.root() / "two/b.txt"), "new two/b.txt");
  EXPECT_EQ(lstat_of(srv.root() / "one/a.txt").st_ino, a_before) << "written in place";
  EXPECT_NE(lstat_of(srv.root() / "two/b.txt").st_ino, b_before) << "replaced through a new file";
  EXPECT_EQ(staged_left(srv.root() / "one"), std::vector<std::string>{});
  EXPECT_EQ(staged_left(srv.root() / "two"), std::vector<std::string>{});
}

// A file written in place (the server refuses the temporary name) that a
// cancel or a cut stops gets its old bytes and time back from the copy taken
// before it was emptied (in the data folder: this server offers no
// "copy-data"), after a cut on the next connection; when they cannot go
// back, the error says where the copy stays. A new file that was being
// written is removed and the cancel is told; a run after a cut writes the
// file whole.
TEST(SftpReplace, InPlaceWritesThatStopPutTheOldBytesBack) {
  Profile prof;
  Harness h;
  int n = 0;
  enum class Stop { Cancel, Cut };
  enum class End { Old, Kept, Cancelled, Whole };
  struct Row {
    const char* name;
    const char* refusal;
    Stop stop;
    bool earlier;
    const char* drop_every;  // bytes written between two cuts
    bool deny_put_back;      // the file may no longer be opened after the cancel
    End end;
  };
  constexpr std::size_t kSize = 3u << 20;
  for (const auto& row :
       {Row{"cancelled", "--refuse-prefix", Stop::Cancel, true, "", false, End::Old},
        Row{"cut in every run", "--refuse-prefix", Stop::Cut, true, "1000000", false, End::Old},
        Row{"cancelled, put back refused", "--refuse-prefix", Stop::Cancel, true, "", true, End::Kept},
        Row{"cancelled new file", "--refuse-prefix", Stop::Cancel, false, "", false, End::Cancelled},
        Row{"renames refused, cut once", "--refuse-rename", Stop::Cut, true, "4000000", false, End::Whole}}) {
    SCOPED_TRACE(row.name);
    ChangedLimits patient([](sftp::Limits& l) {
      l.request = sftp::Millis(60000);
      l.probe = sftp::Millis(60000);
    });
    std::vector<std::string> args = {row.refusal};
    if (std::string(row.refusal) == "--refuse-prefix") args.push_back(".tarnel-");
    AsyncSshd srv(args);
    const auto dest = srv.root() / "f.bin";
    if (row.earlier) {
      write_file(dest, kOldContent);
      age(dest, 3600);
    }
    struct stat before {};
    if (row.earlier) before = lstat_of(dest);
    auto conn = connect_key(h, "a" + std::to_string(++n), srv.port(), "u");
    const auto local = fresh_dir("replace-sftp-inplace");
    std::optional<PipeSource> pipe;
    if (row.stop == Stop::Cancel) {
      pipe.emplace(local / "f.bin");
    } else {
      write_file(local / "f.bin", std::string(kSize, 'p'));
      srv.control(std::string("drop-every ") + row.drop_every);
    }
    const auto reconnections = statuses(h).size();
    auto id = start_transfer(
        h, start_args("sftp", conn, true, Json::array({source((local / "f.bin").string(), false)}), "/"));
    if (pipe) {
      ASSERT_TRUE(pipe->write(262144 + 1000));
      ASSERT_TRUE(wait_bytes(h, id, 5));
      if (row.deny_put_back) {
        EXPECT_EQ(srv.control("deny-opens f.bin"), "ok");
      }
      h.ok("transfer_cancel", {{"id", id}});
      pipe->write(262144);  // the flag is read before the next piece goes out
      pipe->close();
    }
    auto end = wait_end(h, id);
    EXPECT_EQ(staged_left(srv.root()), std::vector<std::string>{});
    // A cut is followed by a reconnection.
    EXPECT_EQ(statuses(h).size() > reconnections, row.stop == Stop::Cut) << ::testing::PrintToString(statuses(h));
    const auto kept_set = names_in(fs::kept_copies_dir());
    const std::vector<std::string> kept(kept_set.begin(), kept_set.end());
    if (row.end == End::Cancelled) {
      EXPECT_EQ(end["state"], "annule") << end.dump();
      EXPECT_FALSE(sfs::exists(dest));
      continue;
    }
    EXPECT_EQ(lstat_of(dest).st_ino, before.st_ino);
    const std::string error = end_error(end);
    switch (row.end) {
      case End::Whole:
        EXPECT_EQ(end["state"], "fini") << end.dump();
        EXPECT_EQ(read_file(dest), std::string(kSize, 'p'));
        EXPECT_EQ(kept, std::vector<std::string>{});
        break;
      case End::Old:
        EXPECT_EQ(end["state"], row.stop == Stop::Cancel ? "annule" : "erreur") << end.dump();
        EXPECT_FALSE(fs::tells_old_content_kept(error)) << error;
        EXPECT_EQ(read_file(dest), kOldContent);
        EXPECT_EQ(lstat_of(dest).st_mtime, before.st_mtime);
        EXPECT_EQ(kept, std::vector<std::string>{});
        break;
      case End::Kept: {
        EXPECT_EQ(end["state"], "erreur") << end.dump();
        ASSERT_EQ(kept.size(), 1u);
        const auto copy = fs::kept_copies_dir() / kept[0];
        EXPECT_EQ(error, fs::old_content_kept_text(kTransferCancelled, "Permission denied: open refused by the test",
                                                   copy.string()));
        EXPECT_EQ(read_file(copy), kOldContent);
        const auto now = read_file(dest);
        EXPECT_LT(now.size(), 262144u * 2 + 1000);
        EXPECT_EQ(now, std::string(now.size(), 'p'));
        sfs::remove(copy);
        break;
      }
      case End::Cancelled:
        break;
    }
  }
}

// Over OpenSSH, a file written in place (it has a second name, or the
// server refuses the bits of a new file) whose upload is cancelled midway
// gets its old bytes and time back, under both its names, from a copy made
// on the server ("copy-data" into a private file beside it), which goes.
TEST(SftpReplace, CancelledInPlaceWritesOnOpenSshKeepTheOldBytes) {
  for (const bool fsetstat_refused : {false, true}) {
    SCOPED_TRACE(fsetstat_refused ? "bits refused" : "two names");
    Sshd::Options o;
    if (fsetstat_refused) o.sftp_args = "-P fsetstat";
    Sshd d(o);
    Profile prof;
    Harness h;
    auto conn = connect_key(h, "k", d.port(), d.user());
    const auto dir = d.root() / "cancel";
    sfs::create_directories(dir);
    const auto dest = dir / "f.bin";
    write_file(dest, kOldContent);
    age(dest, 3600);
    if (!fsetstat_refused) sfs::create_hard_link(dest, d.root() / "twin.bin");
    const auto before = lstat_of(dest);
    const auto local = fresh_dir("replace-sftp-openssh-cancel");
    PipeSource pipe(local / "f.bin");
    auto id = start_transfer(
        h, start_args("sftp", conn, true, Json::array({source((local / "f.bin").string(), false)}), dir.string()));
    ASSERT_TRUE(pipe.write(262144 + 1000));
    ASSERT_TRUE(wait_bytes(h, id, 5));
    h.ok("transfer_cancel", {{"id", id}});
    pipe.write(262144);
    pipe.close();
    auto end = wait_end(h, id);
    EXPECT_EQ(end["state"], "annule") << end.dump();
    EXPECT_EQ(read_file(dest), kOldContent);
    const auto after = lstat_of(dest);
    EXPECT_EQ(after.st_ino, before.st_ino);
    if (!fsetstat_refused) {
      // (A server that refuses the bits refuses the times too.)
      EXPECT_EQ(after.st_mtime, before.st_mtime);
      EXPECT_EQ(read_file(d.root() / "twin.bin"), kOldContent);
    }
    EXPECT_EQ(staged_left(dir), std::vector<std::string>{});
    // The copy was made on the server, none here.
    EXPECT_FALSE(sfs::exists(fs::kept_copies_dir()));
  }
}

// The first upload into a folder removes the program's temporary files there
// that are more than a day old: only regular files with the program's own
// temporary names, only in the folders copied into, once per folder, and
// none in a folder the transfer made.
TEST(SftpReplace, OldTemporaryFilesGoAtTheNextUploadIntoTheirFolder) {
  Profile prof;
  Harness h;
  AsyncSshd srv({});
  const auto up = srv.root() / "up";
  constexpr long kDay = 24 * 3600;
  struct Leftover {
    sfs::path path;
    enum { File, Folder, Link } kind;
    long age;
    bool removed;
  };
  const std::vector<Leftover> leftovers = {
      {up / ".tarnel-aaaaaaaaaa.part", Leftover::File, 2 * kDay, true},
      {up / ".tarnel-bbbbbbbbbb.part", Leftover::File, 3600, false},
      {up / ".tarnel-cccccccccc.old", Leftover::File, 2 * kDay, false},
      {up / ".tarnel-dddddddddd.part", Leftover::Folder, 2 * kDay, false},
      {up / ".tarnel-eeeeeeeeee.part", Leftover::Link, 2 * kDay, false},
      {up / ".tarnel-short.part", Leftover::File, 2 * kDay, false},
      {up / "kept" / ".tarnel-ffffffffff.part", Leftover::File, 2 * kDay, false},
      {srv.root() / ".tarnel-gggggggggg.part", Leftover::File, 2 * kDay, false},
  };
  for (const auto& l : leftovers) {
    sfs::create_directories(l.path.parent_path());
    if (l.kind == Leftover::File) write_file(l.path, "left");
    if (l.kind == Leftover::Folder) sfs::create_directories(l.path);
    if (l.kind == Leftover::Link) sfs::create_symlink(".tarnel-aaaaaaaaaa.part", l.path);
    age(l.path, l.age);
  }
  const auto local = fresh_dir("replace-sftp-sweep");
  write_file(local / "a.txt", "a");
  write_file(local / "b.txt", "b");
  write_file(local / "tree" / "c.txt", "c");
  auto conn = connect_key(h, "a", srv.port(), "u");
  srv.control("clearlog");
  auto end = upload_files(h, conn, local, {"a.txt", "b.txt", "tree"}, "/up");
  EXPECT_EQ(end["state"], "fini") << end.dump();
  for (const auto& l : leftovers) {
    EXPECT_EQ(sfs::exists(sfs::symlink_status(l.path)), !l.removed) << l.path;
  }
  EXPECT_EQ(read_file(up / "tree" / "c.txt"), "c");
  EXPECT_EQ(requests_logged(srv, {"OPENDIR"}), std::vector<std::string>{"OPENDIR /up/"});
}

// On a server whose clock is two days late, ages are those its own clock
// gives: a temporary file left an hour ago by that clock stays, one left
// three days ago goes. Where the upload learns no time of the server (the
// folder takes no temporary name: the file is written in place), nothing
// goes.
TEST(SftpReplace, LeftoversAreAgedOnTheServersClock) {
  Profile prof;
  Harness h;
  constexpr long kDay = 24 * 3600;
  int n = 0;
  for (const bool temp_refused : {false, true}) {
    SCOPED_TRACE(temp_refused ? "temporary name refused" : "temporary name taken");
    std::vector<std::string> args = {"--clock-behind", std::to_string(2 * kDay)};
    if (temp_refused) args.insert(args.end(), {"--refuse-prefix", ".tarnel-"});
    AsyncSshd srv(args);
    const auto up = srv.root() / "up";
    // An hour and three days old by the server's clock (the server shows
    // every time two days earlier than the file system has it).
    const auto young = up / ".tarnel-aaaaaaaaaa.part", old = up / ".tarnel-bbbbbbbbbb.part";
    write_file(young, "left");
    write_file(old, "left");
    age(young, 3600);
    age(old, 3 * kDay);
    const auto local = fresh_dir("replace-sftp-clock");
    write_file(local / "a.txt", "a");
    auto conn = connect_key(h, "c" + std::to_string(++n), srv.port(), "u");
    auto end = upload_files(h, conn, local, {"a.txt"}, "/up");
    EXPECT_EQ(end["state"], "fini") << end.dump();
    EXPECT_EQ(read_file(up / "a.txt"), "a");
    EXPECT_TRUE(sfs::exists(young));
    EXPECT_EQ(sfs::exists(old), temp_refused);
  }
}

}  // namespace
