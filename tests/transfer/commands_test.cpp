// Transfer commands without a server: ids, names, the end event of a
// transfer that cannot run, "qvl-changed" after a failure, and cancel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "transfer_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

TEST(TransferCommands, NothingToTransferTakesNoId) {
  Harness h;
  auto& ids = h.app.state<Transfers>().next_id;
  EXPECT_EQ(h.err("transfer_start", start_args("sftp", 1, true, Json::array(), "/srv")), "Rien à transférer");
  auto first = start_transfer(h, start_args("scp", 1, true, Json::array({source("/a", false)}), "/srv"));
  EXPECT_EQ(h.err("transfer_start", start_args("sftp", 1, true, Json::array(), "/srv")), "Rien à transférer");
  auto second = start_transfer(h, start_args("scp", 1, true, Json::array({source("/a", false)}), "/srv"));
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_EQ(ids.load(), 2u);
  wait_end(h, first);
  wait_end(h, second);
}

TEST(TransferCommands, FailuresBeforeThePlan) {
  auto local = fresh_dir("cmd-fail");
  std::ofstream(local / "a.txt") << "12345";
  std::filesystem::create_directories(local / "dir");
  std::ofstream(local / "dir" / "b") << "xyz";
  const std::string l = local.string();
  struct Case {
    std::string protocol;
    bool upload;
    Json sources;
    std::string target;
    std::string state, error, name;
    std::uint64_t total, files_total;
    std::vector<std::string> changes;
  } cases[] = {
      {"scp", true, Json::array({source("/var/www/site/", true)}), "/srv", "erreur", "Protocole inconnu", "site", 0,
       0, {"scp:77 /srv/site"}},
      // A download on a closed connection fails before its plan.
      {"sftp", false, Json::array({source("/srv/notes.txt", false), source("/srv/dir", true)}), l + "/dl",
       "erreur", "Connexion fermée", "2 éléments", 0, 0, {"local " + l + "/dl/notes.txt", "local " + l + "/dl/dir"}},
      {"ftp", false, Json::array({source("/x", true)}), l + "/", "erreur", "Connexion fermée", "x", 0, 0,
       {"local " + l + "/x"}},
      // An upload plans first: its totals are set when the server step fails.
      {"sftp", true, Json::array({source(l + "/a.txt", false), source(l + "/dir", true)}), "/srv/", "erreur",
       "Connexion fermée", "2 éléments", 8, 2, {"sftp:77 /srv/a.txt", "sftp:77 /srv/dir"}},
      {"sftp", true, Json::array({source(l + "/missing", false)}), "/srv", "erreur",
       l + "/missing : No such file or directory (os error 2)", "missing", 0, 0, {"sftp:77 /srv/missing"}},
  };
  for (const auto& c : cases) {
    Harness h;
    auto id = start_transfer(h, start_args(c.protocol, 77, c.upload, c.sources, c.target, "Mon serveur"));
    auto end = wait_end(h, id);
    // Usually shorter than a tick, so the end event is the only one; on a
    // loaded machine a tick can come first, and it shows nothing copied.
    for (const auto& t : progress_of(h, id)) EXPECT_EQ(t["done"], 0u) << c.error << " " << t.dump();
    EXPECT_EQ(end["state"], c.state);
    EXPECT_EQ(end["error"], c.error);
    EXPECT_EQ(end["name"], c.name);
    EXPECT_EQ(end["label"], "Mon serveur");
    EXPECT_EQ(end["target"], c.target);
    EXPECT_EQ(end["upload"], c.upload);
    EXPECT_EQ(end["total"], c.total) << c.error;
    EXPECT_EQ(end["files_total"], c.files_total) << c.error;
    EXPECT_EQ(end["done"], 0u);
    EXPECT_EQ(end.size(), 12u);
    EXPECT_EQ(qvl_changes(h), c.changes);
  }
}

TEST(TransferCommands, CancelOfAnUnknownOrEndedIdAnswersNull) {
  Harness h;
  EXPECT_TRUE(h.ok("transfer_cancel", {{"id", 12345u}}).is_null());
  auto id = start_transfer(h, start_args("scp", 1, true, Json::array({source("/a", false)}), "/srv"));
  wait_end(h, id);
  const auto before = progress_of(h, id).size();
  EXPECT_TRUE(h.ok("transfer_cancel", {{"id", id}}).is_null());
  // The cancel of an ended transfer sends no event of its own.
  pump_until([] { return false; }, std::chrono::milliseconds(2 * kTickMs + 50));
  EXPECT_EQ(progress_of(h, id).size(), before);
}

}  // namespace
