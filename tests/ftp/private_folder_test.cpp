// The private folder a new file is stored in: its mode as the server shows
// it (MLST, with OPTS MLST where the mode is not given unasked; else the "."
// line of LIST -a), and a folder that cannot be made private is not kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "fs/staged_file.hpp"
#include "ftp/ftps.hpp"
#include "ftp/private_folder.hpp"
#include "ftp_peers.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace private_folder_test {

namespace sfs = std::filesystem;

// The folders' modes as each server shows them, or nothing where it shows
// none: pyftpdlib through MLST (its mode asked for), vsftpd through the "."
// line of LIST -a (to anonymous users, of folders everyone may read only),
// pyftpdlib without MLST not at all.
TEST(FtpPrivateFolder, FolderModeAsTheServerShowsIt) {
  enum Shown { All, WorldReadable, None };
  const struct {
    const char* what;
    const char* fault;  // pyftpdlib's; none: vsftpd
    Shown shown;
  } cases[] = {{"pyftpdlib", "", All}, {"pyftpdlib without MLST", "no-mlst", None}, {"vsftpd", nullptr, WorldReadable}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<Pyftpd> py;
    std::optional<Vsftpd> vs;
    sfs::path root;
    ftp::FtpSettings settings;
    if (c.fault) {
      Pyftpd::Options o;
      o.fault = c.fault;
      py.emplace(o);
      root = py->root();
      settings = py->settings(ftp::TlsMode::Aucun);
    } else {
      vs.emplace(false);
      root = vs->root() / "pub";
      settings = vs->settings();
    }
    const std::string top = c.fault ? "/" : "/pub/";
    for (const auto& [name, mode] : {std::pair{"open", 0755}, std::pair{"closed", 0700}, std::pair{"odd", 0751}}) {
      sfs::create_directories(root / name);
      ASSERT_EQ(::chmod((root / name).c_str(), mode), 0);
    }
    auto conn = ftp::ftp_open(settings);
    ftp::PrivateFolderSupport support;
    for (const auto& [name, mode] : {std::pair{"open", 0755u}, std::pair{"closed", 0700u}, std::pair{"odd", 0751u}}) {
      const auto shown = ftp::folder_mode(*conn, top + name, support);
      if (c.shown == All || (c.shown == WorldReadable && (mode & 04))) {
        EXPECT_EQ(shown, std::optional<std::uint32_t>(mode)) << name;
      } else {
        EXPECT_EQ(shown, std::nullopt) << name;
      }
    }
    conn->quit();
  }
}

// A folder made private on a server that makes it so; on one that answers
// the mode change without making it, or refuses it, none, and the folder it
// made is gone.
TEST(FtpPrivateFolder, MadeOnlyWhereItIsPrivate) {
  for (const char* fault : {"", "ignore-chmod", "no-chmod"}) {
    SCOPED_TRACE(*fault ? fault : "no fault");
    Pyftpd::Options o;
    o.fault = fault;
    Pyftpd server(o);
    auto conn = ftp::ftp_open(server.settings(ftp::TlsMode::Aucun));
    ftp::PrivateFolderSupport support;
    const auto made = ftp::make_private_folder(*conn, "/", support);
    conn->quit();
    const auto names = names_in(server.root());
    if (*fault) {
      EXPECT_EQ(made, std::nullopt);
      EXPECT_TRUE(names.empty());
      continue;
    }
    ASSERT_TRUE(made.has_value());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ("/" + *names.begin(), *made);
    EXPECT_TRUE(fs::is_private_folder_name(*names.begin()));
    struct stat st {};
    ASSERT_EQ(::stat((server.root() / *names.begin()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  }
}

}  // namespace private_folder_test
}  // namespace tarnel::test
