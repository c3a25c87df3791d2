// Archives at the edges: writes that fail on a full disk, members the
// extraction leaves out (devices, drive names, hard links that escape),
// modes it never restores, and ZIP entries whose sizes live in the 64-bit
// extra field.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "../fs/fs_helpers.hpp"
#include "archive/extract.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "sftp_fixture.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

const std::string kCraftScript = std::string(TARNEL_SOURCE_DIR) + "/tests/archive/craft.py";

void craft(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"python3", kCraftScript};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string log;
  ASSERT_EQ(run_command(argv, &log), 0) << log;
}

Json local_extract_args(const stdfs::path& p) {
  return Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", p.string()}, {"into", nullptr}};
}

Json list_args(const stdfs::path& p) {
  return Json{{"protocol", "local"}, {"conn", nullptr}, {"label", "local"}, {"path", p.string()}};
}

// Everything below `dir`, as relative paths.
std::set<std::string> tree(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) out.insert(e.path().lexically_relative(dir).string());
  return out;
}

// While alive, no file of the process may grow past `bytes`, and a write
// past it fails with EFBIG instead of ending the process: a full disk
// without filling one.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lower{bytes, saved_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
};

TEST(ArchiveEdges, WriteErrorsFailAndLeaveNothing) {
  Harness h;
  auto d = fresh_dir("edges-write");
  // 4 MiB of zeros with a small file beside it; every file may grow to 1 MiB.
  Json members = Json::array({{{"name", "big/small.txt"}, {"data", "small"}}, {{"name", "big/zeros.bin"}, {"size", 4 << 20}}});
  struct Case {
    const char* file;
    const char* member;  // named in the text, or "" when the text is the system's alone
  };
  const Case cases[] = {{"plain.tar", "big/zeros.bin"}, {"packed.tar.gz", "big/zeros.bin"}, {"zipped.zip", ""},
                        {"zeros.bin.gz", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    stdfs::create_directories(d / (std::string(c.file) + ".d"));
    auto file = d / (std::string(c.file) + ".d") / c.file;
    std::string name = c.file;
    if (name.ends_with(".zip")) {
      craft({"zip", file.string(), members.dump()});
    } else if (name.ends_with(".tar") || name.ends_with(".tar.gz")) {
      craft({"tar", file.string(), "pax", members.dump()});
    } else {
      ASSERT_EQ(run_command({"sh", "-c", "head -c 4194304 /dev/zero | gzip -c > '" + file.string() + "'"}), 0);
    }
    auto before = names_in(file.parent_path());
    Outcome o;
    {
      FileSizeLimit limit(1 << 20);
      o = h.call("archive_extract", local_extract_args(file), std::chrono::seconds(60));
    }
    ASSERT_FALSE(o.ok) << o.json;
    std::string want = *c.member ? "« " + std::string(c.member) + " » : " + os_error_text(EFBIG) : os_error_text(EFBIG);
    EXPECT_EQ(o.error, want);
    EXPECT_EQ(names_in(file.parent_path()), before);
  }
}

// What a tar may hold beside folders, files and links: device nodes, pipes,
// set-user-id and sticky modes, owners, hard links to anywhere.
Json odd_members(const stdfs::path& outside) {
  return Json::array({
      {{"name", "site/"}, {"type", "dir"}},
      {{"name", "site/null"}, {"type", "chardev"}},
      {{"name", "site/disk"}, {"type", "blockdev"}},
      {{"name", "site/pipe"}, {"type", "fifo"}},
      {{"name", "site/run"}, {"data", "#!"}, {"mode", 04755}, {"uid", 4321}, {"gid", 4321}},
      {{"name", "site/group"}, {"data", "g"}, {"mode", 02750}},
      {{"name", "site/shared"}, {"type", "dir"}, {"mode", 01777}},
      {{"name", "site/ln"}, {"type", "symlink"}, {"link", outside.string()}},
      {{"name", "site/hard-abs"}, {"type", "hardlink"}, {"link", (outside / "target.txt").string()}},
      {{"name", "site/hard-up"}, {"type", "hardlink"}, {"link", "../outside/target.txt"}},
      {{"name", "site/hard-through"}, {"type", "hardlink"}, {"link", "site/ln/target.txt"}},
      {{"name", "site/hard-missing"}, {"type", "hardlink"}, {"link", "site/none"}},
      {{"name", "site/hard-dir"}, {"type", "hardlink"}, {"link", "site/shared"}},
      {{"name", "site/hard"}, {"type", "hardlink"}, {"link", "site/run"}},
  });
}

// The unpacked result of odd_members, whoever unpacked it.
void expect_odd_members_tamed(const stdfs::path& site, uid_t owner, const stdfs::path& outside) {
  EXPECT_EQ(tree(site), (std::set<std::string>{"run", "group", "shared", "ln", "hard"}));
  struct stat st {};
  ASSERT_EQ(::lstat((site / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, owner);
  EXPECT_EQ(st.st_nlink, 2u);
  ASSERT_EQ(::lstat((site / "group").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(::lstat((site / "shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777u);
  EXPECT_EQ(names_in(outside), (std::set<std::string>{"target.txt"}));
  ASSERT_EQ(::lstat((outside / "target.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 1u);
}

TEST(ArchiveEdges, OddTarMembersAsThisUser) {
  Harness h;
  auto d = fresh_dir("edges-odd");
  auto outside = d / "outside";
  stdfs::create_directories(outside);
  put(outside / "target.txt", "mine");
  auto dest = d / "dest";
  stdfs::create_directories(dest);
  craft({"tar", (dest / "site.tgz").string(), "pax", odd_members(outside).dump()});
  auto made = h.ok("archive_extract", local_extract_args(dest / "site.tgz"));
  ASSERT_EQ(made, (dest / "site").string());
  expect_odd_members_tamed(dest / "site", ::geteuid(), outside);
}

// The same archive unpacked by a child that gave up root for "nobody": the
// devices that it could not create are left out rather than failing.
TEST(ArchiveEdges, OddTarMembersAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  const uid_t nobody = 65534;
  char tmpl[] = "/tmp/tarnel-edges-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  stdfs::path d = tmpl;
  struct Remove {
    stdfs::path d;
    ~Remove() { stdfs::remove_all(d); }
  } remove{d};
  ::chmod(d.c_str(), 0755);
  auto outside = d / "outside";
  stdfs::create_directories(outside);
  put(outside / "target.txt", "mine");
  auto dest = d / "dest";
  stdfs::create_directories(dest);
  ASSERT_EQ(::chown(dest.c_str(), nobody, nobody), 0);
  craft({"tar", (dest / "site.tar").string(), "pax", odd_members(outside).dump()});

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string answer;
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
      answer = "!setuid";
    } else {
      try {
        answer = archive::archive_list_extract((dest / "site.tar").string(), (dest / "site.tar").string(), dest.string());
      } catch (const std::exception& e) {
        answer = std::string("!") + e.what();
      }
    }
    ssize_t w = ::write(pipe_fds[1], answer.data(), answer.size());
    ::_exit(w == static_cast<ssize_t>(answer.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string answer;
  char buf[4096];
  for (ssize_t k; (k = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(k));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(answer, (dest / "site").string());
  expect_odd_members_tamed(dest / "site", nobody, outside);
}

// A member whose first part is a drive is left out like an absolute one; the
// text of a refusal names the member, never the temporary folder.
TEST(ArchiveEdges, DriveNamesAndRefusalTexts) {
  Harness h;
  auto d = fresh_dir("edges-drive");
  int n = 0;
  for (const char* name : {"C:/x.txt", "C:\\x.txt", "C:x.txt", "./c:/x.txt", "/C:/x.txt"}) {
    for (const char* kind : {"zip", "tar"}) {
      SCOPED_TRACE(std::string(kind) + " " + name);
      auto dest = d / std::to_string(++n);
      stdfs::create_directories(dest);
      auto file = dest / (std::string("in.") + kind);
      Json members = Json::array({{{"name", name}, {"data", "x"}}, {{"name", "ok.txt"}, {"data", "ok"}}});
      if (std::string(kind) == "zip") craft({"zip", file.string(), members.dump()});
      else craft({"tar", file.string(), "pax", members.dump()});
      EXPECT_EQ(h.ok("archive_extract", local_extract_args(file)), (dest / "ok.txt").string());
      EXPECT_EQ(names_in(dest), (std::set<std::string>{file.filename().string(), "ok.txt"}));
    }
  }
  EXPECT_EQ(archive::safe_member_path("a/C:/b"), "a/C:/b");  // a drive only counts first

  // Writing through a link unpacked earlier is refused in the member's name.
  auto dest = d / "through";
  stdfs::create_directories(dest / "outside");
  craft({"tar", (dest / "in.tar").string(), "pax",
         Json::array({{{"name", "ln"}, {"type", "symlink"}, {"link", (dest / "outside").string()}},
                      {{"name", "ln/evil.txt"}, {"data", "x"}}})
             .dump()});
  auto err = h.err("archive_extract", local_extract_args(dest / "in.tar"));
  EXPECT_EQ(err.rfind("« ln/evil.txt » : ", 0), 0u) << err;
  EXPECT_EQ(err.find(".tarnel-decompression"), std::string::npos) << err;
  EXPECT_TRUE(stdfs::is_empty(dest / "outside"));
  EXPECT_EQ(names_in(dest), (std::set<std::string>{"in.tar", "outside"}));
}

// Entries whose central sizes read 0xFFFFFFFF and whose real sizes (and
// offset) are in the 64-bit extra field.
TEST(ArchiveEdges, Zip64FieldsSmallEntries) {
  Harness h;
  auto d = fresh_dir("edges-zip64");
  Json members = Json::array({{{"name", "book/a.txt"}, {"data", "hello hello hello"}},
                              {{"name", "book/zeros.bin"}, {"size", 3000000}, {"wide_offset", true}},
                              {{"name", "book/plain.txt"}, {"data", "plain"}, {"deflate", false}}});
  craft({"zip64", (d / "w.zip").string(), members.dump()});
  auto list = h.ok("archive_list", list_args(d / "w.zip"));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["size"], 17);
  EXPECT_EQ(list[1]["size"], 3000000);
  EXPECT_LT(list[1]["packed"].get<std::uint64_t>(), 10000u);
  EXPECT_EQ(list[2]["size"], 5);
  EXPECT_EQ(list[2]["packed"], 5);

  EXPECT_EQ(h.ok("archive_extract", local_extract_args(d / "w.zip")), (d / "book").string());
  EXPECT_EQ(get(d / "book/a.txt"), "hello hello hello");
  EXPECT_EQ(stdfs::file_size(d / "book/zeros.bin"), 3000000u);
  EXPECT_EQ(get(d / "book/zeros.bin"), std::string(3000000, '\0'));
  EXPECT_EQ(get(d / "book/plain.txt"), "plain");

  // Damage: a changed byte of stored data, and an extra field that announces
  // more (or less) than the data holds.
  std::string bytes = get(d / "w.zip");
  struct Case {
    const char* what;
    std::function<void(std::string&)> change;
    const char* error;
  };
  // The size in the central record's extra field (after its id and length).
  auto central_size = [](std::string& b, const std::string& member, std::uint64_t size) {
    auto at = b.rfind(member) + member.size() + 4;
    for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(size >> (8 * i));
  };
  const char* damaged = "Archive illisible : archive ZIP invalide ou endommagée";
  const Case cases[] = {
      {"stored checksum", [](std::string& b) { b[b.find("plain", b.find("book/plain.txt") + 14)] = 'P'; },
       "Archive illisible : somme de contrôle CRC incorrecte"},
      {"stored longer", [&](std::string& b) { central_size(b, "book/plain.txt", 6); }, damaged},
      {"stored shorter", [&](std::string& b) { central_size(b, "book/plain.txt", 4); }, damaged},
      {"deflated longer", [&](std::string& b) { central_size(b, "book/a.txt", 18); },
       "Archive illisible : fin de l'archive inattendue"},
      {"deflated shorter", [&](std::string& b) { central_size(b, "book/a.txt", 16); }, damaged},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto dest = d / ("bad" + std::to_string(++n));
    stdfs::create_directories(dest);
    std::string b = bytes;
    c.change(b);
    put(dest / "w.zip", b);
    EXPECT_EQ(h.err("archive_extract", local_extract_args(dest / "w.zip")), c.error);
    EXPECT_EQ(names_in(dest), (std::set<std::string>{"w.zip"}));
  }
}

}  // namespace
}  // namespace tarnel::test
