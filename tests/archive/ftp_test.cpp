// Archives on an FTP server (pyftpdlib): listed and extracted through the
// local copy of the file, and server-side extraction refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "../fs/fs_helpers.hpp"
#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"
#include "lib/app.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

std::set<std::string> tree_of(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    out.insert(e.path().lexically_relative(dir).string() + (e.is_directory() ? "/" : ""));
  }
  return out;
}

TEST(FtpArchive, ListedAndExtractedThroughALocalCopy) {
  Pyftpd server;
  Harness h;
  auto www = server.root() / "www";
  stdfs::create_directories(www / "sub");
  put(www / "a.txt", "A");
  put(www / "sub/b.txt", "BB");
  std::string out;
  ASSERT_EQ(run_command({"sh", "-c",
                         "cd '" + www.string() + "' && zip -qr site.zip a.txt sub && tar -czf pack.tgz a.txt sub && " +
                             "gzip -c a.txt > notes.txt.gz && cp site.zip ./-x.zip && rm -r a.txt sub"},
                        &out),
            0)
      << out;
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings(ftp::TlsMode::Aucun)));
  auto args = [&](const std::string& file, Json into = nullptr) {
    return Json{{"protocol", "ftp"}, {"conn", conn}, {"label", "Site FTP"}, {"path", "/www/" + file},
                {"into", std::move(into)}};
  };

  struct Case {
    const char* file;
    std::vector<std::string> listed;
    const char* made;  // below the destination
    std::set<std::string> tree;
  };
  const Case cases[] = {
      {"site.zip", {"a.txt", "sub/", "sub/b.txt"}, "site", {"a.txt", "sub/", "sub/b.txt"}},
      {"pack.tgz", {"a.txt", "sub/", "sub/b.txt"}, "pack", {"a.txt", "sub/", "sub/b.txt"}},
      {"notes.txt.gz", {"notes.txt"}, "notes.txt", {}},
      {"-x.zip", {"a.txt", "sub/", "sub/b.txt"}, "-x", {"a.txt", "sub/", "sub/b.txt"}},
  };
  auto into = fresh_dir("ftp-into");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto list = h.ok("archive_list", args(c.file));
    std::vector<std::string> names;
    for (const auto& e : list) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, c.listed) << list.dump();
    EXPECT_EQ(h.ok("archive_extract", args(c.file, into.string())), (into / c.made).string());
    if (c.tree.empty()) {
      EXPECT_EQ(get(into / c.made), "A");
    } else {
      EXPECT_EQ(tree_of(into / c.made), c.tree);
      EXPECT_EQ(get(into / c.made / "sub/b.txt"), "BB");
    }
  }
  // The copies went to the cache, the server's folder is as it was, and
  // nothing of the extraction was left behind.
  EXPECT_TRUE(stdfs::is_regular_file(folders::cache_dir() / "ouverts" / "Site_FTP" / "www" / "site.zip"));
  EXPECT_EQ(tree_of(www), (std::set<std::string>{"-x.zip", "notes.txt.gz", "pack.tgz", "site.zip"}));
  EXPECT_EQ(tree_of(into).size(), 4 + 4 + 1 + 4u);
  EXPECT_EQ(h.ok("archive_extract", args("site.zip", into.string())), (into / "site 2").string());

  // No command runs on an FTP server: without a local folder, the refusal.
  EXPECT_EQ(h.err("archive_extract", args("site.zip")),
            "Le FTP ne permet pas de lancer de commande sur le serveur : décompresser sur le Mac");
  EXPECT_EQ(tree_of(www).size(), 4u);

  // A file the server does not have, and a connection that is not open.
  EXPECT_NE(h.err("archive_list", args("absent.zip")), "");
  EXPECT_NE(h.err("archive_extract", args("absent.zip", into.string())), "");
  auto closed = args("site.zip", into.string());
  closed["conn"] = conn + 50;
  EXPECT_EQ(h.err("archive_extract", closed), "Connexion fermée");
  EXPECT_EQ(h.err("archive_list", closed), "Connexion fermée");
  for (const auto& e : stdfs::directory_iterator(into)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".tarnel-decompression-")) << e.path();
  }
}

}  // namespace
}  // namespace tarnel::test
