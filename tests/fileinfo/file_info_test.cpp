// file_info on local paths, and how protocol and conn name a location.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apercu/emplacement.hpp"
#include "lib/command.hpp"
#include "test_support.hpp"

namespace {

namespace sfs = std::filesystem;
using tarnel::Json;
using tarnel::test::Harness;

// Writes the bytes in binary mode, replacing any earlier content; the temporary stream closes at
// the end of the statement.
void put(const sfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Builds the file_info arguments; conn defaults to JSON null, as the page sends for a local path.
Json local(const sfs::path& p, Json conn = nullptr) {
  return Json{{"protocol", "local"}, {"conn", conn}, {"path", p.string()}};
}

TEST(FileInfo, LocationsFromProtocolAndConn) {
  using K = tarnel::Emplacement::Kind;
  struct Case {
    std::string protocol;
    std::optional<std::uint64_t> conn;
    // Cases with an empty kind must throw a CommandError instead of returning a location.
    std::optional<K> kind;  // nullopt: "Emplacement inconnu"
  };
  // Protocol names match case-sensitively ("SFTP" is refused), sftp and ftp need a conn while
  // local takes one or none, and unlisted names such as "ftps" are refused.
  const Case cases[] = {
      {"local", std::nullopt, K::Local}, {"local", 7, K::Local},  {"sftp", 3, K::Sftp},
      {"ftp", 4, K::Ftp},                {"sftp", std::nullopt, {}}, {"ftp", std::nullopt, {}},
      {"SFTP", 3, {}},                   {"", std::nullopt, {}},     {"ftps", 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.protocol);
    if (c.kind) {
      auto e = tarnel::parse_emplacement(c.protocol, c.conn);
      EXPECT_EQ(e.kind, *c.kind);
      // A local location's conn is not checked, since a conn given for a local path is ignored.
      if (*c.kind != K::Local) {
        EXPECT_EQ(e.conn, *c.conn);
      }
    } else {
      try {
        tarnel::parse_emplacement(c.protocol, c.conn);
        ADD_FAILURE() << "accepted";
      } catch (const tarnel::CommandError& e) {
        EXPECT_STREQ(e.what(), "Emplacement inconnu");
      }
    }
  }
}

TEST(FileInfo, LocalFilesAndFolders) {
  Harness h;
  auto dir = tarnel::test::fresh_dir("file-info");
  sfs::create_directories(dir / "site");
  // The folder's count of 4 includes ".hidden", so dotfiles are counted.
  for (const char* f : {"a", "b", "c", ".hidden"}) put(dir / "site" / f, "x");
  put(dir / "empty", "");
  put(dir / "five", "12345");
  sfs::create_symlink(dir / "five", dir / "link");
  // Mode 0 makes listing fail for a non-root user, which exercises the answer without a count.
  sfs::create_directories(dir / "locked");
  ::chmod((dir / "locked").c_str(), 0);

  auto folder = h.ok("file_info", local(dir / "site"));
  // Every key is present, in this order.
  std::vector<std::string> keys;
  for (auto it = folder.begin(); it != folder.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"is_dir", "size", "modified", "created", "mode", "owner", "items"}));
  EXPECT_EQ(folder["is_dir"], true);
  EXPECT_EQ(folder["size"], nullptr);
  EXPECT_EQ(folder["items"], 4);
  EXPECT_EQ(folder["mode"], nullptr);
  EXPECT_EQ(folder["owner"], nullptr);
  EXPECT_TRUE(folder["modified"].is_number_unsigned());

  auto empty = h.ok("file_info", local(dir / "empty", 7u));  // conn ignored for local paths
  EXPECT_EQ(empty["is_dir"], false);
  EXPECT_EQ(empty["size"], 0);
  EXPECT_EQ(empty["items"], nullptr);

  struct stat st {};
  ::stat((dir / "five").c_str(), &st);
  auto linked = h.ok("file_info", local(dir / "link"));  // follows the link
  EXPECT_EQ(linked["size"], 5);
  // Modification time is in milliseconds, truncated: 12 s and 345678901 ns give 12000 + 345 =
  // 12345.
  EXPECT_EQ(linked["modified"], st.st_mtim.tv_sec * 1000ull + st.st_mtim.tv_nsec / 1000000);

  // A folder that cannot be listed still answers, without a count (root reads it anyway).
  auto locked = h.ok("file_info", local(dir / "locked"));
  EXPECT_EQ(locked["is_dir"], true);
  // Root ignores the mode, so a count is only ruled out for other users.
  if (::geteuid() != 0) {
    EXPECT_EQ(locked["items"], nullptr);
  }
  ::chmod((dir / "locked").c_str(), 0700);

  // The error text carries the OS message and errno, 2 for a missing entry and 20 when a file is
  // used as a folder.
  EXPECT_EQ(h.err("file_info", local(dir / "absent")), "No such file or directory (os error 2)");
  EXPECT_EQ(h.err("file_info", local(dir / "five" / "x")), "Not a directory (os error 20)");
  EXPECT_EQ(h.err("file_info", Json{{"protocol", "nfs"}, {"conn", nullptr}, {"path", "/"}}), "Emplacement inconnu");
  // Connection 1 was never added to this harness, so the lookup fails before any network access.
  EXPECT_EQ(h.err("file_info", Json{{"protocol", "ftp"}, {"conn", 1u}, {"path", "/"}}), "Connexion fermée");
}

TEST(FileInfo, TimeBefore1970IsNull) {
  Harness h;
  auto dir = tarnel::test::fresh_dir("file-info-old");
  put(dir / "old", "x");
  // Both access and modification times are set one day (86400 s) before the epoch; flag 0 follows
  // links.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "old").c_str(), times, 0), 0);
  EXPECT_EQ(h.ok("file_info", local(dir / "old"))["modified"], nullptr);
}

}  // namespace
