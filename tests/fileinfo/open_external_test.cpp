// Opening files with the desktop's default application: a handler installed
// in the test's own data and configuration folders (a desktop entry and
// mimeapps.list, as a desktop writes them) records what it is asked to open
// and fails on demand. The wrapper leaves no system application in sight.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "ftp/ftps.hpp"
#include "ftp_peers.hpp"
#include "lib/app.hpp"
#include "platform/folders.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

class Handler {
 public:
  Handler() : dir_(fresh_dir("handler")) {
    const sfs::path home = folders::home_folder();
    write_file(dir_ / "handler.sh",
               "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (dir_ / "opened.log").string() +
                   "'; done\n[ -e '" + (dir_ / "fail").string() + "' ] && exit 3\nexit 0\n");
    sfs::permissions(dir_ / "handler.sh", sfs::perms::owner_all);
    sfs::create_directories(home / ".local/share/applications");
    write_file(home / ".local/share/applications/tarnel-test-opener.desktop",
               "[Desktop Entry]\nType=Application\nName=Test opener\nExec=" + (dir_ / "handler.sh").string() +
                   " %f\nMimeType=text/plain;\nNoDisplay=true\n");
    // A second application for text, not the default one; it logs apart.
    write_file(dir_ / "second.sh", "#!/bin/sh\nprintf 'second %s\\n' \"$1\" >> '" + (dir_ / "second.log").string() +
                                       "'\nexit 0\n");
    sfs::permissions(dir_ / "second.sh", sfs::perms::owner_all);
    write_file(home / ".local/share/applications/tarnel-test-second.desktop",
               "[Desktop Entry]\nType=Application\nName=Second opener\nExec=" + (dir_ / "second.sh").string() +
                   " %f\nMimeType=text/plain;\n");
    // The types' index of the folder, as the desktop's tools write it.
    write_file(home / ".local/share/applications/mimeinfo.cache",
               "[MIME Cache]\ntext/plain=tarnel-test-opener.desktop;tarnel-test-second.desktop;\n");
    sfs::create_directories(home / ".config");
    write_file(home / ".config/mimeapps.list", "[Default Applications]\ntext/plain=tarnel-test-opener.desktop\n");
  }
  std::string second() const {
    return sfs::exists(dir_ / "second.log") ? read_file(dir_ / "second.log") : std::string();
  }
  std::vector<std::string> opened() const {
    std::vector<std::string> out;
    if (!sfs::exists(dir_ / "opened.log")) return out;
    std::istringstream in(read_file(dir_ / "opened.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void fail(bool on) {
    if (on) {
      write_file(dir_ / "fail", "");
    } else {
      sfs::remove(dir_ / "fail");
    }
  }

 private:
  sfs::path dir_;
};

Json open_args(const std::string& protocol, Json conn, const std::string& label, const std::string& path,
               Json app_path = nullptr) {
  return Json{{"protocol", protocol}, {"conn", conn}, {"label", label}, {"path", path}, {"appPath", app_path}};
}

TEST(OpenExternal, LocalAndRemoteFilesReachTheDefaultApplication) {
  Handler handler;
  Harness h;
  auto dir = fresh_dir("open-local");
  const auto notes = (dir / "notes à lire.txt").string();
  write_file(notes, "x\n");

  // A local file opens itself: answered unchanged, nothing copied.
  EXPECT_EQ(h.ok("open_external", open_args("local", nullptr, "local", notes)), notes);
  EXPECT_EQ(handler.opened(), std::vector<std::string>{notes});
  EXPECT_FALSE(sfs::exists(folders::cache_dir() / "ouverts"));

  // A relative path is opened as the absolute one, and answered as given; a
  // name that starts with "-" reaches the application as a path, never as
  // an option.
  write_file(dir / "-n.txt", "y\n");
  const auto cwd = sfs::current_path();
  sfs::current_path(dir);
  EXPECT_EQ(h.ok("open_external", open_args("local", 3u, "local", "-n.txt")), "-n.txt");
  sfs::current_path(cwd);
  EXPECT_EQ(handler.opened().back(), (dir / "-n.txt").string());

  // A remote file opens as its local copy.
  Pyftpd server;
  write_file(server.root() / "lisez-moi.txt", "remote\n");
  auto conn = ftp::add_ftp_session(h.app.state<Ftps>(), session_for(server.settings(ftp::TlsMode::Aucun)));
  const auto copy = (folders::cache_dir() / "ouverts" / "Site_FTP" / "lisez-moi.txt").string();
  EXPECT_EQ(h.ok("open_external", open_args("ftp", conn, "Site FTP", "/lisez-moi.txt")), copy);
  EXPECT_EQ(handler.opened().back(), copy);
  EXPECT_EQ(read_file(copy), "remote\n");
  const auto count = handler.opened().size();

  // An application that ends with a failure, and a type nothing handles.
  handler.fail(true);
  EXPECT_EQ(h.err("open_external", open_args("local", nullptr, "local", notes)), "L'ouverture a échoué.");
  handler.fail(false);
  EXPECT_EQ(handler.opened().size(), count + 1);
  write_file(dir / "data.bin", std::string("\0\1\2\3\xff\xfe", 6));
  auto text = h.err("open_external", open_args("local", nullptr, "local", (dir / "data.bin").string()));
  EXPECT_NE(text, "");
  EXPECT_NE(text, "L'ouverture a échoué.");
  EXPECT_NE(h.err("open_external", open_args("local", nullptr, "local", (dir / "absent.txt").string())), "");

  // Nothing is fetched or opened for what cannot be reached.
  EXPECT_EQ(h.err("open_external", open_args("SFTP", 1u, "S", "/x.txt")), "Emplacement inconnu");
  EXPECT_EQ(h.err("open_external", open_args("sftp", nullptr, "S", "/x.txt")), "Emplacement inconnu");
  EXPECT_EQ(h.err("open_external", open_args("sftp", 9u, "S", "/x.txt")), "Connexion fermée");
  EXPECT_EQ(h.err("open_external", open_args("ftp", conn, "S", "/a/../../x.txt")), "Chemin invalide");
  EXPECT_NE(h.err("open_external", open_args("ftp", conn, "S", "/absent.txt")), "");
  EXPECT_EQ(handler.opened().size(), count + 1);
}

TEST(OpenExternal, AppsForWritesOneSamplePerRemoteType) {
  Harness h;
  const auto types = folders::cache_dir() / "types";
  h.ok("apps_for", Json{{"path", "/srv/site/index.php"}, {"remote", false}});
  EXPECT_FALSE(sfs::exists(types));

  struct Case {
    const char* path;
    const char* sample;
  };
  const Case cases[] = {
      {"/srv/site/index.php", "exemple.php"}, {"/srv/Makefile", "exemple.txt"},
      {"/srv/.bashrc", "exemple.bashrc"},     {"/srv/name.", "exemple."},
      {"/srv/a.tar.gz", "exemple.gz"},        {"relative", "exemple.txt"},
      {"/srv/dir.d/", "exemple.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    h.ok("apps_for", Json{{"path", c.path}, {"remote", true}});
    EXPECT_TRUE(sfs::is_regular_file(types / c.sample));
    EXPECT_EQ(sfs::file_size(types / c.sample), 0u);
  }
  std::size_t n = std::distance(sfs::directory_iterator(types), sfs::directory_iterator());
  EXPECT_EQ(n, 5u);  // php, txt, bashrc, gz and the empty extension
  // An existing sample stays as it is.
  write_file(types / "exemple.php", "kept");
  h.ok("apps_for", Json{{"path", "/other/page.php"}, {"remote", true}});
  EXPECT_EQ(read_file(types / "exemple.php"), "kept");
}

TEST(OpenExternal, AppsForListsTheApplicationsOfTheTypeAndOpensWithTheChosenOne) {
  Handler handler;
  const sfs::path apps = sfs::path(folders::home_folder()) / ".local/share/applications";
  auto dir = fresh_dir("open-with");
  Harness h;
  const auto notes = (dir / "notes.txt").string();
  write_file(notes, "du texte\n");
  const Json expected = Json::array({
      Json{{"name", "Test opener"}, {"path", (apps / "tarnel-test-opener.desktop").string()}, {"default", true}},
      Json{{"name", "Second opener"}, {"path", (apps / "tarnel-test-second.desktop").string()}, {"default", false}},
  });
  struct Case {
    std::string path;
    bool remote;
    Json apps;
  };
  const Case cases[] = {
      {notes, false, expected},                // read from the file
      {"/srv/lisez-moi.txt", true, expected},  // guessed from the name
      {(dir / "absent.png").string(), false, Json::array()},
      {"/srv/photo.png", true, Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(h.ok("apps_for", Json{{"path", c.path}, {"remote", c.remote}}), c.apps);
  }

  // The chosen application opens the file; the default one is not asked.
  EXPECT_EQ(h.ok("open_external", open_args("local", nullptr, "local", notes, expected[1]["path"])), notes);
  EXPECT_EQ(handler.second(), "second " + notes + "\n");
  EXPECT_TRUE(handler.opened().empty());
  // Only an installed application: never a program or a file the page names.
  for (const char* other : {"/bin/sh", "/usr/bin/other", "tarnel-test-second.desktop"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(h.err("open_external", open_args("local", nullptr, "local", notes, other)), "Application introuvable");
  }
  EXPECT_EQ(handler.second(), "second " + notes + "\n");
  EXPECT_TRUE(handler.opened().empty());
}

}  // namespace
