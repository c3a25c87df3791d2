// The hook-up of an assistant through the dispatcher: the session it
// registers, the files it writes in the client's folder and the arguments it
// answers; an assistant made with the MCP SDK then connects with what the
// written configuration file says.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include "mcp/hookup.hpp"
#include "sdk_fixture.hpp"

namespace tarnel::test {
namespace {

namespace sfs = std::filesystem;

sfs::path assistants() { return sfs::path(g_get_user_data_dir()) / "ch.vorkant.tarnel" / "assistants"; }

// Builds the argument object for "mcp_session". The default root contains a blank, and the host is
// always "prod.example.test", so tests that check the written text can rely on both.
Json hookup(const std::string& branchement, const std::string& protocol, const std::string& label,
            const std::string& root = "/srv/www site", std::uint32_t conn = 4) {
  return Json{{"branchement", branchement}, {"protocol", protocol}, {"conn", conn},
              {"root", root},               {"label", label},       {"host", "prod.example.test"}};
}

// Reads a reference file from the source tree and replaces its placeholders. For example, a port
// of 4100 turns "@PORT@" into "4100". The CLAUDE.md checks pass "" and 0, so any placeholder in
// that file would become empty text or "0".
std::string golden(const std::string& name, const std::string& token, std::uint16_t port) {
  auto text = read_file(sfs::path(TARNEL_SOURCE_DIR) / "tests/mcp/golden" / name);
  text = std::regex_replace(text, std::regex("@TOKEN@"), token);
  return std::regex_replace(text, std::regex("@PORT@"), std::to_string(port));
}

// The mask keeps the permission and special bits and drops the type bits, so a directory whose
// st_mode is 040700 gives 0700. A failed stat is an EXPECT, so the test goes on.
unsigned mode_of(const sfs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The token of a written configuration file.
std::string token_in(const sfs::path& config) {
  std::smatch m;
  auto text = read_file(config);
  // Captures whatever sits between the quotes after "Bearer ". When there is no match, the result
  // is "", which then fails the 48-hex-digit checks.
  if (!std::regex_search(text, m, std::regex("\"Bearer ([^\"]*)\""))) return "";
  return m[1];
}

TEST(Hookup, RefusalsComeBeforeAnythingIsDone) {
  Harness h;
  const std::string branch_text =
      "cet assistant ne sait pas se brancher sur un client (réglage « Branchement » des assistants).";
  struct Case {
    std::string protocol, branchement, error;
  };
  // Protocol and branchement are compared exactly, with no case folding and no trimming. The row
  // "sftp " with "Claude" has both wrong and expects the protocol error, which shows the protocol
  // is checked first.
  const std::vector<Case> cases = {
      {"SFTP", "claude", "Protocole inconnu"},
      {"Ftp", "opencode", "Protocole inconnu"},
      {"local", "claude", "Protocole inconnu"},
      {"", "claude", "Protocole inconnu"},
      // The protocol is looked at first.
      {"sftp ", "Claude", "Protocole inconnu"},
      {"sftp", "Claude", branch_text},
      {"ftp", " claude", branch_text},
      {"sftp", "", branch_text},
      {"ftp", "mcp", branch_text},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.err("mcp_session", hookup(c.branchement, c.protocol, "Prod")), c.error)
        << c.protocol << " / " << c.branchement;
  }
  // None of the refusals above may have created even the assistants folder.
  EXPECT_FALSE(sfs::exists(assistants()));
  // A connection id beyond 32 bits stops in the argument extraction.
  auto big = hookup("claude", "sftp", "Prod");
  // 4294967296 is 2^32, one more than the largest std::uint32_t.
  big["conn"] = 4294967296ull;
  EXPECT_NE(h.err("mcp_session", big).find("conn"), std::string::npos);
}

TEST(Hookup, ClaudeFilesArgumentsAndModes) {
  Harness h;
  auto port = start_server(h);
  auto launch = h.ok("mcp_session", hookup("claude", "sftp", "Mon serveur (prod)"));
  // Each blank and parenthesis of the label becomes "_": "Mon serveur (prod)" gives
  // "Mon_serveur__prod_".
  auto folder = assistants() / "Mon_serveur__prod_";
  ASSERT_EQ(launch.size(), 2u);
  // The answer must hold exactly these two members, with "cwd" first in iteration order.
  EXPECT_EQ(launch.begin().key(), "cwd");
  EXPECT_EQ(launch["cwd"], folder.string());
  auto config = folder / "mcp.json";
  // The config path sits at index 1, which the SDK test below reads back as the configuration
  // file.
  EXPECT_EQ(launch["args"], Json::array({"--mcp-config", config.string(), "--allowedTools", "mcp__distant__lister",
                                         "mcp__distant__lire", "mcp__distant__chercher"}));
  auto token = token_in(config);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  EXPECT_EQ(read_file(config), golden("mcp.json", token, port));
  EXPECT_EQ(read_file(folder / "CLAUDE.md"), golden("CLAUDE.md", "", 0));
  EXPECT_EQ(read_file(folder / "AGENTS.md"), golden("CLAUDE.md", "", 0));
  EXPECT_FALSE(sfs::exists(folder / "opencode.json"));
  // Both folders must be 0700 and the configuration file 0600.
  EXPECT_EQ(mode_of(assistants()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);

  // The session is there for the token: the server takes it.
  RpcClient rpc(port, token);
  EXPECT_TRUE(rpc.call("tools/list", Json::object()).contains("result")) << rpc.error;

  // Labels that differ only in such characters share the folder; an earlier
  // run's looser modes are mended.
  sfs::permissions(assistants(), sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::group_exec |
                                     sfs::perms::others_read | sfs::perms::others_exec);
  // Loosens the modes to 0755, 0705 and 0644, so the next hook-up must tighten all three again.
  sfs::permissions(folder, sfs::perms::owner_all | sfs::perms::others_read | sfs::perms::others_exec);
  sfs::permissions(config, sfs::perms::owner_read | sfs::perms::owner_write | sfs::perms::group_read |
                               sfs::perms::others_read);
  // Brackets are replaced like parentheses, so this label maps to the same folder as the first
  // one.
  auto again = h.ok("mcp_session", hookup("claude", "sftp", "Mon serveur [prod]"));
  EXPECT_EQ(again["cwd"], folder.string());
  EXPECT_EQ(mode_of(assistants()), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(config), 0600u);

  // Two hook-ups, two tokens: both stay valid, the file holds the second.
  auto second = token_in(config);
  EXPECT_NE(second, token);
  RpcClient rpc2(port, second);
  EXPECT_TRUE(rpc2.call("tools/list", Json::object()).contains("result")) << rpc2.error;
  RpcClient rpc1(port, token);
  EXPECT_TRUE(rpc1.call("tools/list", Json::object()).contains("result")) << rpc1.error;
}

TEST(Hookup, OpencodeLeavesTheClaudeFileAlone) {
  Harness h;
  // The server is not started: the address carries port 0 and the hook-up
  // succeeds all the same.
  auto claude = h.ok("mcp_session", hookup("claude", "ftp", "Vitrine", "/pub"));
  auto folder = assistants() / "Vitrine";
  auto claude_text = read_file(folder / "mcp.json");
  EXPECT_NE(claude_text.find("\"url\": \"http://127.0.0.1:0/mcp\""), std::string::npos) << claude_text;

  auto launch = h.ok("mcp_session", hookup("opencode", "ftp", "Vitrine", "/pub"));
  // The opencode launch carries an empty argument list.
  EXPECT_EQ(launch, (Json{{"cwd", folder.string()}, {"args", Json::array()}}));
  auto config = folder / "opencode.json";
  auto token = token_in(config);
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{48}"))) << token;
  EXPECT_NE(token, token_in(folder / "mcp.json"));
  EXPECT_EQ(read_file(config), golden("opencode.json", token, 0));
  EXPECT_EQ(mode_of(config), 0600u);
  // The opencode hook-up leaves the earlier mcp.json byte for byte as it was.
  EXPECT_EQ(read_file(folder / "mcp.json"), claude_text);
  // The protocol in capitals, label and root as given.
  auto text = read_file(folder / "AGENTS.md");
  EXPECT_NE(text.find("# Client : Vitrine\n"), std::string::npos);
  // "ftp" is written "FTP"; the host comes from the arguments built by hookup().
  EXPECT_NE(text.find("**prod.example.test** (FTP), dans `/pub`.\n"), std::string::npos) << text;
  EXPECT_EQ(read_file(folder / "CLAUDE.md"), text);
}

TEST(Hookup, LabelsNeverLeaveTheAssistantsFolder) {
  Harness h;
  struct Case {
    std::string label, folder;
  };
  // Empty and dot-only labels become "_", and each "/" becomes "_", so "../x" gives ".._x", a
  // single name inside the folder. Dots, hyphens and "é" are kept.
  const std::vector<Case> cases = {
      {"", "_"},          {".", "_"},           {"..", "_"},          {"...", "_"},
      {"a/b", "a_b"},     {"../x", ".._x"},     {"/", "_"},           {"é.v-2", "é.v-2"},
      {"Mon serveur (prod)", "Mon_serveur__prod_"},
  };
  for (const auto& c : cases) {
    auto launch = h.ok("mcp_session", hookup("opencode", "sftp", c.label));
    EXPECT_EQ(launch["cwd"], (assistants() / c.folder).string()) << c.label;
    EXPECT_TRUE(sfs::exists(assistants() / c.folder / "opencode.json")) << c.label;
  }
  // Nothing was written in "assistants" itself or above it.
  EXPECT_FALSE(sfs::exists(assistants() / "opencode.json"));
  EXPECT_FALSE(sfs::exists(assistants().parent_path() / "opencode.json"));
}

// A snapshot taken with lstat. A missing path gives the default, so an inode of 0 means "absent".
struct FileState {
  bool regular = false;
  unsigned mode = 0;
  ino_t inode = 0;
};

FileState state_of(const sfs::path& p) {
  struct stat st;
  // lstat does not follow links, so a symlink shows as not regular and with its own inode.
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {S_ISREG(st.st_mode), st.st_mode & 07777u, st.st_ino};
}

// Whatever the client's folder held before, the hook-up leaves real files
// of mode 0600, each a new file, and writes nothing through a link.
TEST(Hookup, FilesAreReplacedNeverWrittenThrough) {
  Harness h;
  // Labels of 292 and 295 characters that share their first 290. Both exceed 255, and their folder
  // names must still differ (checked after the loop).
  const std::string long_a = std::string(290, 'a') + "-un", long_b = std::string(290, 'a') + "-deux";
  struct Case {
    std::string name;
    std::string label;
    // Prepares the client's folder `dir`, with `outside` a folder of the test.
    std::function<void(const sfs::path& dir, const sfs::path& outside)> prepare;
  };
  auto link = [](const sfs::path& target, const sfs::path& at) { sfs::create_symlink(target, at); };
  const std::vector<Case> cases = {
      {"absent", "Absent", [](auto&, auto&) {}},
      {"present", "Present",
       [](auto& dir, auto&) {
         write_file(dir / "mcp.json", "{}");
         write_file(dir / "CLAUDE.md", "ancien");
         sfs::permissions(dir / "CLAUDE.md", sfs::perms::all);
       }},
      {"malformed", "Malformed", [](auto& dir, auto&) { write_file(dir / "mcp.json", "{{{ pas du JSON \xff"); }},
      {"link to a file", "Lien fichier",
       [&](auto& dir, auto& outside) {
         // The AGENTS.md link points at "absent.md", a target that does not exist.
         link(outside / "cible.txt", dir / "mcp.json");
         link(outside / "cible.txt", dir / "CLAUDE.md");
         link(outside / "absent.md", dir / "AGENTS.md");
       }},
      {"link to a folder", "Lien dossier",
       [&](auto& dir, auto& outside) {
         link(outside / "dossier", dir / "mcp.json");
         link(outside / "dossier", dir / "AGENTS.md");
       }},
      {"client folder is a link", "Dossier lien",
       [&](auto& dir, auto& outside) {
         // The client's folder itself becomes a link to a folder outside.
         sfs::remove(dir);
         link(outside / "dossier", dir);
       }},
      {"300-character label", long_a, [](auto&, auto&) {}},
      {"another 300-character label", long_b, [](auto&, auto&) {}},
  };
  std::set<std::string> folders;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh outside folder for each case. Its tree is taken before the hook-up and compared
    // after each round.
    auto outside = fresh_dir("dehors");
    write_file(outside / "cible.txt", "secret");
    sfs::permissions(outside / "cible.txt", sfs::perms::owner_read | sfs::perms::owner_write | sfs::perms::group_read);
    sfs::create_directories(outside / "dossier");
    auto before_outside = folder_tree(outside);

    auto name = mcp::client_folder_name(c.label);
    // 255 bytes is the usual limit for one path component.
    EXPECT_LE(name.size(), 255u);
    auto dir = assistants() / name;
    sfs::create_directories(dir);
    c.prepare(dir, outside);
    const char* files[] = {"mcp.json", "CLAUDE.md", "AGENTS.md"};
    std::map<std::string, ino_t> old;
    for (auto f : files) old[f] = state_of(dir / f).inode;

    // The second round checks that files the hook-up wrote itself are replaced as well.
    for (int round = 0; round < 2; ++round) {
      auto launch = h.ok("mcp_session", hookup("claude", "sftp", c.label));
      EXPECT_EQ(launch["cwd"], dir.string());
      EXPECT_EQ(state_of(dir).mode, 0700u);
      EXPECT_FALSE(sfs::is_symlink(dir));
      for (auto f : files) {
        auto now = state_of(dir / f);
        EXPECT_TRUE(now.regular) << f;
        EXPECT_EQ(now.mode, 0600u) << f;
        // A new inode each round shows each file is a new file, not one rewritten in place.
        EXPECT_NE(now.inode, old[f]) << f << " round " << round;
        old[f] = now.inode;
      }
      EXPECT_EQ(token_in(dir / "mcp.json").size(), 48u);
      // No temporary file stays behind.
      EXPECT_EQ(folder_tree(dir).size(), 3u);
      EXPECT_EQ(folder_tree(outside), before_outside);
    }
    folders.insert(name);
  }
  // Two long labels, two folders.
  EXPECT_EQ(folders.size(), cases.size());
  // Nothing in the cache folder.
  EXPECT_FALSE(sfs::exists(sfs::path(g_get_user_cache_dir()) / "ch.vorkant.tarnel" / "assistants"));
}

// A link in place of the "assistants" folder is replaced too.
TEST(Hookup, LinkAtTheAssistantsFolderIsReplaced) {
  Harness h;
  auto outside = fresh_dir("dehors-haut");
  sfs::create_directories(assistants().parent_path());
  sfs::remove_all(assistants());
  // The assistants folder becomes a link to a folder outside.
  sfs::create_directory_symlink(outside, assistants());
  h.ok("mcp_session", hookup("opencode", "sftp", "Haut"));
  EXPECT_FALSE(sfs::is_symlink(assistants()));
  EXPECT_TRUE(sfs::is_directory(assistants()));
  EXPECT_EQ(state_of(assistants()).mode, 0700u);
  EXPECT_TRUE(state_of(assistants() / "Haut" / "opencode.json").regular);
  // Nothing was written through that link.
  EXPECT_TRUE(sfs::is_empty(outside));
}

TEST(Hookup, TokensAreFreshHex) {
  std::set<std::string> seen;
  // Two hundred tokens must all be distinct and each 48 lowercase hex digits.
  for (int i = 0; i < 200; ++i) {
    auto t = mcp::new_token();
    EXPECT_TRUE(std::regex_match(t, std::regex("[0-9a-f]{48}"))) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// An assistant made with the SDK takes the address and the header from the
// written file and lists the client's folder over the real SFTP connection.
TEST_F(Sdk, AssistantConnectsWithTheWrittenConfiguration) {
  write_file(at("index.html"), "<p>");
  sfs::create_directories(at("css"));
  auto first = h.ok("mcp_session", hookup("claude", "sftp", "Prod", root, conn));
  // args[1] is the path of mcp.json, so this reads the first hook-up's token before the second
  // hook-up overwrites it.
  auto first_token = token_in(first["args"][1].get<std::string>());
  auto launch = h.ok("mcp_session", hookup("claude", "sftp", "Prod", root, conn));
  auto config = launch["args"][1].get<std::string>();
  auto lines = run({"config", config}, Json::array({tool("lister", Json::object())}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], text_of(false, "css/\nindex.html"));
  // The first token still opens the session.
  auto old = calls(Json::array({tool("lister", Json::object())}), first_token);
  // A direct call with the first token still lists the same root.
  EXPECT_EQ(old.at(1), text_of(false, "css/\nindex.html"));

  // The opencode file is read from the answered "cwd". Listing the empty "css" folder answers
  // "(dossier vide)".
  auto open = h.ok("mcp_session", hookup("opencode", "sftp", "Prod", root, conn));
  lines = run({"config", (sfs::path(open["cwd"].get<std::string>()) / "opencode.json").string()},
              Json::array({tool("lister", Json{{"chemin", "css"}})}));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], text_of(false, "(dossier vide)"));
}

}  // namespace
}  // namespace tarnel::test
