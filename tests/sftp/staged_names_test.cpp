// The program's temporary files on a server are not the user's: the SFTP
// listing, the search (with ripgrep and with grep alone) and the assistant's
// listing and search tools leave them out, while an old file set aside
// under a name of the program's own, which may hold the only copy of a
// file, is shown.
#include <gtest/gtest.h>

#include <algorithm>

#include "apercu/emplacement.hpp"
#include "mcp/tools.hpp"
#include "sftp_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// sshd whose sessions have grep but no ripgrep on their PATH.
Sshd::Options without_ripgrep() {
  auto bin = fresh_dir("staged-names-bin");
  for (const char* t : {"grep", "head"}) sfs::create_symlink(sfs::path("/usr/bin") / t, bin / t);
  return Sshd::Options{{}, "", {"SetEnv PATH=" + bin.string()}};
}

TEST(StagedNamesOnServers, LeftOutOfListingsAndSearches) {
  Profile prof;
  Harness h;
  Sshd with_rg;
  Sshd grep_only(without_ripgrep());
  for (auto* d : {&with_rg, &grep_only}) {
    SCOPED_TRACE(d == &with_rg ? "ripgrep" : "grep");
    const auto dir = d->root() / "site";
    write_file(dir / ".tarnel-abcdefghij.part", "needle\n");
    write_file(dir / "sub" / ".tarnel-0123456789.part", "needle\n");
    write_file(dir / ".tarnel-abcdefghij.old", "needle\n");
    write_file(dir / "real.txt", "needle\n");
    auto conn = connect_key(h, d == &with_rg ? "r" : "g", d->port(), d->user());
    const std::string root = dir.string();

    std::vector<std::string> names;
    for (const auto& e : h.ok("sftp_list", conn_path(conn, root))) names.push_back(e["name"].get<std::string>());
    EXPECT_EQ(names, (std::vector<std::string>{"sub", ".tarnel-abcdefghij.old", "real.txt"}));

    std::vector<std::string> hits;
    for (const auto& hit : h.ok("search_files", {{"protocol", "sftp"},
                                                 {"conn", conn},
                                                 {"root", root},
                                                 {"pattern", "needle"},
                                                 {"regex", false}})) {
      hits.push_back(hit["path"].get<std::string>());
    }
    std::sort(hits.begin(), hits.end());
    EXPECT_EQ(hits, (std::vector<std::string>{root + "/.tarnel-abcdefghij.old", root + "/real.txt"}));

    Emplacement place;
    place.kind = Emplacement::Kind::Sftp;
    place.conn = conn;
    const McpSession session{root, "Prod", place};
    auto listed = mcp::mcp_tool_call(h.app, session, "lister", Json::object());
    EXPECT_TRUE(listed.ok) << listed.text;
    EXPECT_EQ(listed.text, "sub/\n.tarnel-abcdefghij.old\nreal.txt");
    listed = mcp::mcp_tool_call(h.app, session, "lister", {{"chemin", "sub"}});
    EXPECT_EQ(listed.text, "(dossier vide)");
    auto found = mcp::mcp_tool_call(h.app, session, "chercher", {{"motif", "needle"}});
    EXPECT_TRUE(found.ok) << found.text;
    std::vector<std::string> lines;
    std::stringstream ss(found.text);
    for (std::string line; std::getline(ss, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{".tarnel-abcdefghij.old:1:needle", "real.txt:1:needle"}));
  }
}

}  // namespace
