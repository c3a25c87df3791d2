// Taking over the data files of the older identity's folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>

#include "app/setup.hpp"
#include "lib/takeover.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace tarnel;

namespace {

// Creates the parent folders first, so a test can place a file in a folder that does not exist
// yet; an existing file is overwritten.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Returns the whole file byte for byte; a file that cannot be opened reads as an empty string.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Sorted so comparisons do not depend on directory order; the error_code makes a missing folder
// give an empty list instead of throwing.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class TakeOver : public ::testing::Test {
 protected:
  // Cleaning before and after each test means every test starts with neither folder present and
  // leaves none behind.
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  void clean() {
    fs::remove_all(cur);
    fs::remove_all(old);
  }
  // Runs the take-over and returns what it wrote on standard error.
  std::string run() {
    ::testing::internal::CaptureStderr();
    take_over_data_files();
    return ::testing::internal::GetCapturedStderr();
  }
  fs::path cur = folders::data_dir();
  fs::path old = folders::older_data_dir();
};

TEST_F(TakeOver, FreshInstallDoesNothing) {
  EXPECT_EQ(run(), "");
  EXPECT_FALSE(fs::exists(cur));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(TakeOver, CopiesAllThreeIntoANewFolderAndNothingOnTheSecondStart) {
  // The older folder must sit beside the current one, checked before anything is written.
  ASSERT_EQ(old.parent_path(), cur.parent_path());
  ASSERT_EQ(old.filename(), "ch.quilvane.app");
  // The explicit length of 5 keeps every byte, including any that would end a C string, so the
  // copy is proven byte-exact.
  std::string binary("[\0\xff\n]", 5);
  write(old / "clients.json", "[{\"id\":\"a\"}]");
  write(old / "agents.json", binary);
  write(old / "cles.json", "[]");
  // autre.json is not one of the three data files, so it must not be copied.
  write(old / "autre.json", "x");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(names_in(cur), (std::vector<std::string>{"agents.json", "cles.json", "clients.json"}));
  EXPECT_EQ(read(cur / "clients.json"), "[{\"id\":\"a\"}]");
  EXPECT_EQ(read(cur / "agents.json"), binary);
  EXPECT_EQ(read(cur / "cles.json"), "[]");
  // The older folder is left as it was.
  EXPECT_EQ(names_in(old), (std::vector<std::string>{"agents.json", "autre.json", "cles.json", "clients.json"}));

  // Second start: clients.json already exists and is kept, even though the older copy changed;
  // cles.json was deleted, so it is copied again with the new content.
  write(old / "clients.json", "[\"plus récent\"]");
  fs::remove(cur / "cles.json");
  write(old / "cles.json", "[1]");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(read(cur / "clients.json"), "[{\"id\":\"a\"}]");
  EXPECT_EQ(read(cur / "cles.json"), "[1]");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(names_in(cur), (std::vector<std::string>{"agents.json", "cles.json", "clients.json"}));
}

TEST_F(TakeOver, ExistingFilesWin) {
  write(cur / "clients.json", "[]");
  // The older file is longer, so the current file is not chosen by size; any existing current file
  // is kept.
  write(old / "clients.json", "[\"older but longer\"]");
  write(old / "agents.json", "[\"a\"]");
  write(old / "cles.json", "[\"k\"]");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(read(cur / "clients.json"), "[]");
  EXPECT_EQ(read(cur / "agents.json"), "[\"a\"]");
  EXPECT_EQ(read(cur / "cles.json"), "[\"k\"]");
}

TEST_F(TakeOver, OnlyWhatTheOlderFolderHas) {
  write(old / "cles.json", "[\"k\"]");
  EXPECT_EQ(run(), "");
  EXPECT_EQ(names_in(cur), std::vector<std::string>{"cles.json"});
}

TEST_F(TakeOver, UnreadableSourceIsReportedAndTheOthersAreCopied) {
  write(old / "clients.json", "[1]");
  write(old / "agents.json", "[2]");
  fs::create_directories(old / "cles.json");  // unreadable as a file, even for root
  write(old / "cles.json" / "inner", "x");
  // Each failure prints one line to standard error naming the file, and copying of the other files
  // goes on.
  EXPECT_EQ(run(), "Reprise de cles.json impossible : Is a directory (os error 21)\n");
  EXPECT_EQ(names_in(cur), (std::vector<std::string>{"agents.json", "clients.json"}));
}

TEST_F(TakeOver, InterruptedCopyLeavesNothing) {
  write(old / "clients.json", std::string(200000, 'c'));
  write(old / "cles.json", "[]");
  // A file size limit makes the copy fail half-way, as a full disk would.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // SIGXFSZ is ignored so that passing the limit makes the write fail with an error instead of
  // killing the test process.
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // 4096 bytes is far below the 200000-byte clients.json, so its copy fails part-way while the
  // 2-byte cles.json fits.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string err = run();
  // The limit and handler are restored before any expectation, so later code and tests can write
  // large files again.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(err, "Reprise de clients.json impossible : File too large (os error 27)\n");
  // No partial clients.json is left behind, which is why the next start can copy it whole.
  EXPECT_EQ(names_in(cur), std::vector<std::string>{"cles.json"});
  // The next start copies it whole.
  EXPECT_EQ(run(), "");
  EXPECT_EQ(fs::file_size(cur / "clients.json"), 200000u);
}

TEST_F(TakeOver, NeverWritesThroughALinkAtTheDestination) {
  auto elsewhere = cur.parent_path() / "ailleurs" / "cible.json";
  fs::remove_all(elsewhere.parent_path());
  fs::create_directories(cur);
  fs::create_directories(elsewhere.parent_path());
  fs::create_symlink(elsewhere, cur / "clients.json");  // dangling: reads as absent
  write(old / "clients.json", "[1]");
  std::string err = run();
  // The dangling link is not followed: creating the file fails because a name already exists
  // there.
  EXPECT_EQ(err, "Reprise de clients.json impossible : File exists (os error 17)\n");
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_TRUE(fs::is_symlink(cur / "clients.json"));
  EXPECT_EQ(names_in(cur), std::vector<std::string>{"clients.json"});
  fs::remove_all(elsewhere.parent_path());
}

TEST_F(TakeOver, DataFolderThatCannotBeCreated) {
  write(old / "agents.json", "[2]");
  // A plain file where the data folder should be makes creating the folder fail, and the file is
  // left untouched.
  write(cur, "not a folder");
  std::string err = run();
  EXPECT_EQ(err, "Reprise de agents.json impossible : Not a directory (os error 20)\n");
  EXPECT_EQ(read(cur), "not a folder");
}

}  // namespace

// Every path that may create the data folder makes it private from its
// mkdir on, whatever the umask: no moment in which another user could put
// a list of his own in it.
TEST_F(TakeOver, DataFolderIsPrivateFromItsCreationWhateverTheUmask) {
  tarnel::test::Harness h;
  // Each way is a named action that may be the first to create the data folder.
  struct Way {
    const char* name;
    std::function<void()> make;
  } ways[] = {
      {"take-over", [&] {
         write(old / "clients.json", "[]");
         EXPECT_EQ(run(), "");
       }},
      {"client list", [&] { h.ok("clients_list"); }},
      {"panel folder", [&] { h.ok("panneaux_dossier"); }},
  };
  for (const auto& w : ways) {
    SCOPED_TRACE(w.name);
    clean();
    // A umask of 0 lets through every permission bit the code asks for, so only the code's own
    // mode can give 0700.
    const mode_t saved = ::umask(0);
    w.make();
    ::umask(saved);
    struct stat st {};
    ASSERT_EQ(::stat(cur.c_str(), &st), 0);
    // Masking with 07777 keeps the permission bits plus the setuid, setgid and sticky bits, all of
    // which must match exactly.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}
