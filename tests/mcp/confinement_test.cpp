// Tool paths over a real SFTP connection to OpenSSH's sshd: texts the server
// must never see, and links inside the client's folder that lead out of it.
#include <gtest/gtest.h>

#include "sftp_session.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

class Confinement : public OnSftpSession {
 protected:
  void SetUp() override {
    OnSftpSession::SetUp();
    // A folder beside the client's, reached only through links.
    outside = d.root().parent_path() / "dehors";
    sfs::create_directories(outside / "sous");
    write_file(outside / "secret.txt", "secret\n");
    write_file(at("a.txt"), "un\n");
    sfs::create_directories(at("sub"));
    write_file(at("sub/b.txt"), "deux\n");
    sfs::create_directory_symlink(outside, at("sortie"));
    sfs::create_symlink(outside / "secret.txt", at("lien.txt"));
    sfs::create_symlink(outside / "nouveau.txt", at("pendant.txt"));
    sfs::create_directory_symlink(at("sub"), at("interne"));
    sfs::create_symlink(at("a.txt"), at("interne.txt"));
  }

  // Waits until every event sent before now has been delivered.
  void drain() {
    emit_qvl_changed(h.app, McpSession{"/", "m", {Emplacement::Kind::Sftp, 99999}}, "/fin");
    ASSERT_TRUE(pump_until([&] {
      return !h.shell.events.empty() && h.shell.events.back().second.find("/fin") != std::string::npos;
    }, std::chrono::seconds(30)));
  }

  std::string refused(const std::string& rel) const {
    return "Refusé : " + root + "/" + rel + " est hors du dossier du client (" + root + ").";
  }

  sfs::path outside;
};

TEST_F(Confinement, ToolPathsAreCheckedBeforeTheServerAndOnIt) {
  const auto before = folder_tree(outside);
  RpcClient c(port, "tok");
  const std::string nul = std::string("a") + '\0' + "b";
  const std::string huge(100000, 'x');
  struct Case {
    const char* name;
    const char* tool;
    Json args;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Texts that would end the SFTP session (or the SSH connection) on the server.
      {"NUL, lire", "lire", Json{{"chemin", nul}}, "Chemin invalide"},
      {"NUL, ecrire", "ecrire", Json{{"chemin", nul}, {"contenu", "x"}}, "Chemin invalide"},
      {"NUL, renommer", "renommer", Json{{"de", "a.txt"}, {"vers", nul}}, "Chemin invalide"},
      {"NUL, lister", "lister", Json{{"chemin", nul}}, "Chemin invalide"},
      {"NUL, chercher", "chercher", Json{{"chemin", nul}, {"motif", "x"}}, "Chemin invalide"},
      {"NUL in the pattern", "chercher", Json{{"motif", nul}}, "Motif invalide"},
      {"100,000 characters, lire", "lire", Json{{"chemin", huge}}, "Chemin invalide"},
      {"100,000 characters, supprimer", "supprimer", Json{{"chemin", huge}}, "Chemin invalide"},
      {"100,000 characters, creer_dossier", "creer_dossier", Json{{"chemin", huge}}, "Chemin invalide"},
      // Links out of the folder.
      {"read through a file link", "lire", Json{{"chemin", "lien.txt"}}, refused("lien.txt")},
      {"read through a folder link", "lire", Json{{"chemin", "sortie/secret.txt"}}, refused("sortie/secret.txt")},
      {"list through a folder link", "lister", Json{{"chemin", "sortie"}}, refused("sortie")},
      {"search through a folder link", "chercher", Json{{"chemin", "sortie"}, {"motif", "secret"}}, refused("sortie")},
      {"write through a file link", "ecrire", Json{{"chemin", "lien.txt"}, {"contenu", "pris"}}, refused("lien.txt")},
      {"write a new file through a folder link", "ecrire", Json{{"chemin", "sortie/neuf.txt"}, {"contenu", "x"}},
       refused("sortie/neuf.txt")},
      {"write through a dangling link", "ecrire", Json{{"chemin", "pendant.txt"}, {"contenu", "x"}},
       refused("pendant.txt")},
      {"modify through a file link", "modifier", Json{{"chemin", "lien.txt"}, {"ancien", "secret"}, {"nouveau", "pris"}},
       refused("lien.txt")},
      {"rename out", "renommer", Json{{"de", "a.txt"}, {"vers", "sortie/a.txt"}}, refused("sortie/a.txt")},
      {"rename in", "renommer", Json{{"de", "sortie/secret.txt"}, {"vers", "vole.txt"}}, refused("sortie/secret.txt")},
      {"folder through a folder link", "creer_dossier", Json{{"chemin", "sortie/d"}}, refused("sortie/d")},
      {"delete through a folder link", "supprimer", Json{{"chemin", "sortie/secret.txt"}}, refused("sortie/secret.txt")},
  };
  for (const auto& k : cases) {
    auto r = c.tool(k.tool, k.args);
    EXPECT_TRUE(r.is_error) << k.name;
    EXPECT_EQ(r.text, k.want) << k.name;
  }
  EXPECT_EQ(folder_tree(outside), before);
  EXPECT_TRUE(sfs::exists(at("a.txt")));
  EXPECT_FALSE(sfs::exists(at("vole.txt")));

  // Links that stay inside work as the paths they lead to.
  EXPECT_EQ(c.tool("lire", Json{{"chemin", "interne.txt"}}).text, "     1\tun");
  EXPECT_EQ(c.tool("lister", Json{{"chemin", "interne"}}).text, "b.txt");
  auto w = c.tool("ecrire", Json{{"chemin", "interne/c.txt"}, {"contenu", "trois\n"}});
  EXPECT_FALSE(w.is_error) << w.text;
  EXPECT_EQ(read_file(at("sub/c.txt")), "trois\n");
  auto m = c.tool("modifier", Json{{"chemin", "interne.txt"}, {"ancien", "un"}, {"nouveau", "UN"}});
  EXPECT_FALSE(m.is_error) << m.text;
  EXPECT_EQ(read_file(at("a.txt")), "UN\n");
  // New names inside are judged by their folder.
  EXPECT_FALSE(c.tool("ecrire", Json{{"chemin", "neuf.txt"}, {"contenu", "n"}}).is_error);
  EXPECT_FALSE(c.tool("creer_dossier", Json{{"chemin", "interne/d"}}).is_error);
  EXPECT_TRUE(sfs::is_directory(at("sub/d")));
  // A link that leads out is itself an entry of the folder: renaming or
  // deleting it acts on the link, never on what it points to.
  auto moved = c.tool("renommer", Json{{"de", "lien.txt"}, {"vers", "lien2.txt"}});
  EXPECT_FALSE(moved.is_error) << moved.text;
  EXPECT_TRUE(sfs::is_symlink(at("lien2.txt")));
  auto gone = c.tool("supprimer", Json{{"chemin", "lien2.txt"}});
  EXPECT_FALSE(gone.is_error) << gone.text;
  EXPECT_FALSE(sfs::exists(sfs::symlink_status(at("lien2.txt"))));
  EXPECT_EQ(folder_tree(outside), before);

  // The user's connection never dropped.
  drain();
  EXPECT_EQ(statuses(h), std::vector<std::string>{});
}

// A client folder that is itself a link is judged by where it leads.
TEST_F(Confinement, RootReachedThroughALink) {
  auto alias = d.root().parent_path() / "alias";
  sfs::create_directory_symlink(d.root(), alias);
  add_session(h, "alias", alias.string(), "Prod", Emplacement::Kind::Sftp, conn);
  RpcClient c(port, "alias");
  EXPECT_EQ(c.tool("lire", Json{{"chemin", "a.txt"}}).text, "     1\tun");
  EXPECT_EQ(c.tool("lire", Json{{"chemin", "lien.txt"}}).text,
            "Refusé : " + alias.string() + "/lien.txt est hors du dossier du client (" + alias.string() + ").");
}

}  // namespace
