// Transfer records and plans: base names, the progress record's keys, the
// local walk (order, links, loops, failures), remote destinations and the
// reading of sources.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "lib/command.hpp"
#include "lib/page_message.hpp"
#include "test_support.hpp"
#include "transfert/plan.hpp"
#include "transfert/records.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// Makes any missing parent folders first, so a single call can place a file deep in a fresh tree;
// with the default empty data the file is created empty.
void touch(const sfs::path& p, const std::string& data = "") {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// "source -> destination size/dir" per item.
std::vector<std::string> show(const std::vector<TransferItem>& plan, const std::string& strip = "") {
  // One line per planned item, in plan order, so a test compares both the items and their order in
  // one check.
  std::vector<std::string> out;
  for (const auto& i : plan) {
    // rfind(strip, 0) == 0 tests for a prefix: with strip "/tmp/r", "/tmp/r/site/a.txt" becomes
    // "/site/a.txt"; an empty strip matches every source and leaves it whole.
    std::string src = i.source.rfind(strip, 0) == 0 ? i.source.substr(strip.size()) : i.source;
    // Folders show " dir" where files show their byte size.
    out.push_back(src + " -> " + i.destination + (i.is_dir ? " dir" : " " + std::to_string(i.size)));
  }
  return out;
}

TEST(TransferRecords, BaseNames) {
  struct Case {
    const char* path;
    const char* base;
  } cases[] = {
      {"/var/www/site/", "site"}, {"notes.txt", "notes.txt"}, {"C:\\dir\\a.txt", "C:\\dir\\a.txt"},
      {"/", ""},                  {"///", ""},                {"", ""},
      {"/a//b//", "b"},           {"a/b", "b"},               {"/x", "x"},
  };
  // Trailing and doubled "/" are dropped before taking the last part, a path of only slashes gives
  // "", and "\\" is no separator, so "C:\\dir\\a.txt" stays whole.
  for (const auto& c : cases) EXPECT_EQ(base_name(c.path), c.base) << c.path;
}

TEST(TransferRecords, ProgressRecordHasTwelveKeysInOrder) {
  // A fresh Transfer with only these four fields set must serialize with the other eight at their
  // defaults: zero counts, an empty current name, state "preparation" and a null error.
  Transfer t;
  t.id = 7;
  t.label = "Serveur";
  t.name = "site";
  t.target = "/srv";
  EXPECT_EQ(to_json_text(transfer_to_json(t)),
            R"({"id":7,"upload":false,"label":"Serveur","name":"site","target":"/srv","done":0,"total":0,)"
            R"("files_done":0,"files_total":0,"current":"","state":"preparation","error":null})");
  // Once an error state is set, the error key carries the text instead of null.
  t.state = kStateErreur;
  t.error = "Connexion fermée";
  EXPECT_EQ(transfer_to_json(t)["error"], "Connexion fermée");
  // The second record has exactly two keys, backend then path.
  EXPECT_EQ(to_json_text(qvl_changed_to_json({"sftp:3", "/srv/a"})), R"({"backend":"sftp:3","path":"/srv/a"})");
}

TEST(TransferPlan, LocalTreeOrderAndTargets) {
  auto root = fresh_dir("plan-order");
  touch(root / "site" / "B.txt", "bb");
  touch(root / "site" / "a.txt", "a");
  // A ".DS_Store" file is absent from the expected plan below, so the walk leaves it out.
  touch(root / "site" / ".DS_Store", "junk");
  touch(root / "site" / "sub" / "z", "zzz");
  touch(root / "site" / "sub-x", "1234");
  touch(root / "notes.txt", "12345");
  const std::string r = root.string();
  // Each folder comes before its contents and names sort by bytes, so "B.txt" precedes "a.txt" and
  // "sub" with its files precedes "sub-x".
  auto plan = transfer_plan_local({{r + "/site", true}, {r + "/notes.txt", false}}, "/srv");
  EXPECT_EQ(show(plan, r), (std::vector<std::string>{
                               "/site -> /srv/site dir",
                               "/site/B.txt -> /srv/site/B.txt 2",
                               "/site/a.txt -> /srv/site/a.txt 1",
                               "/site/sub -> /srv/site/sub dir",
                               "/site/sub/z -> /srv/site/sub/z 3",
                               "/site/sub-x -> /srv/site/sub-x 4",
                               "/notes.txt -> /srv/notes.txt 5",
                           }));
  // Only files count: 2 + 1 + 3 + 4 + 5 = 15 bytes over 5 files, with the two folders in neither
  // total.
  auto totals = plan_totals(plan);
  EXPECT_EQ(totals.total, 15u);
  EXPECT_EQ(totals.files_total, 5u);
  // A trailing "/" on the target or the source adds no second "/".
  auto slash = transfer_plan_local({{r + "/site/", true}}, "/srv/");
  EXPECT_EQ(slash[0].destination, "/srv/site");
  EXPECT_EQ(slash[1].destination, "/srv/site/B.txt");
  EXPECT_EQ(slash[1].source, r + "/site/B.txt");
  // An empty target still yields an absolute destination under "/".
  auto empty_target = transfer_plan_local({{r + "/notes.txt", false}}, "");
  EXPECT_EQ(empty_target[0].destination, "/notes.txt");
}

TEST(TransferPlan, LocalLinksFollowedAndLoopsSkipped) {
  auto root = fresh_dir("plan-links");
  touch(root / "real" / "f", "abc");
  sfs::create_directories(root / "top");
  sfs::create_directory_symlink(root / "real", root / "top" / "linked");
  sfs::create_symlink(root / "real" / "f", root / "top" / "file-link");
  sfs::create_directory_symlink(root / "top", root / "top" / "loop");
  const std::string r = root.string();
  // The file link is planned with its target's 3 bytes under the link's own name, the folder link
  // is walked, and "loop", which points back to "top", is left out with everything under it.
  auto plan = transfer_plan_local({{r + "/top", true}}, "/t");
  EXPECT_EQ(show(plan, r), (std::vector<std::string>{
                               "/top -> /t/top dir",
                               "/top/file-link -> /t/top/file-link 3",
                               "/top/linked -> /t/top/linked dir",
                               "/top/linked/f -> /t/top/linked/f 3",
                           }));
  // A link to a folder given as the source is walked like the folder.
  auto via_link = transfer_plan_local({{r + "/top/linked", false}}, "/t");
  EXPECT_EQ(show(via_link, r), (std::vector<std::string>{"/top/linked -> /t/linked dir",
                                                         "/top/linked/f -> /t/linked/f 3"}));
}

TEST(TransferPlan, LocalFailuresEndThePlan) {
  auto root = fresh_dir("plan-fail");
  touch(root / "ok", "x");
  const std::string missing = (root / "missing").string();
  try {
    // The first source exists, yet the missing second one throws instead of yielding a partial
    // plan; the message names the path and the OS error.
    transfer_plan_local({{(root / "ok").string(), false}, {missing, false}}, "/t");
    FAIL() << "planned a missing source";
  } catch (const CommandError& e) {
    EXPECT_EQ(std::string(e.what()), missing + " : No such file or directory (os error 2)");
  }
  // Skipped as root, since root can read a folder whose permissions are none.
  if (::geteuid() != 0) {
    sfs::create_directories(root / "closed");
    sfs::permissions(root / "closed", sfs::perms::none);
    try {
      transfer_plan_local({{(root / "closed").string(), true}}, "/t");
      FAIL() << "listed an unreadable folder";
    } catch (const CommandError& e) {
      // This message carries no path, unlike the missing-source one.
      EXPECT_EQ(std::string(e.what()), "Permission denied (os error 13)");
    }
    // Restores access so the folder can be removed later.
    sfs::permissions(root / "closed", sfs::perms::owner_all);
  }
}

TEST(TransferPlan, RemoteDestinations) {
  auto listing = [](std::initializer_list<const char*> paths) {
    std::vector<TransferItem> out;
    // A path with no "." counts as a folder; each entry gets size 1 and an empty destination for
    // the plan to fill.
    for (const char* p : paths) out.push_back({p, "", 1, std::string(p).find('.') == std::string::npos});
    return out;
  };
  struct Case {
    const char* source;
    std::vector<TransferItem> items;
    const char* target;
    std::vector<std::string> destinations;
  } cases[] = {
      {"/var/www/site", listing({"/var/www/site", "/var/www/site/css", "/var/www/site/css/a.css"}), "/home/u/D",
       {"/home/u/D/site", "/home/u/D/site/css", "/home/u/D/site/css/a.css"}},
      {"/var/www/site/", listing({"/var/www/site/", "/var/www/site/a.txt"}), "/home/u/D/",
       {"/home/u/D/site", "/home/u/D/site/a.txt"}},
      {"/notes.txt", listing({"/notes.txt"}), "/d", {"/d/notes.txt"}},
      {"site", listing({"site", "site/x.txt"}), "/d", {"/d/site", "/d/site/x.txt"}},
      // A path that does not begin with the parent keeps all of it.
      {"/var/www/site", listing({"/other/place.txt"}), "/d", {"/d/other/place.txt"}},
      // Nothing lands outside the target.
      {"/srv/a", listing({"/srv/a", "/srv/a/../../x.txt", "/srv/../y.txt", "/srv/a/ok.txt"}), "/d",
       {"/d/a", "/d/a/ok.txt"}},
  };
  // Each destination is the target plus the item's path past the source's parent; items whose ".."
  // would climb out of the target are dropped, not clamped.
  for (auto& c : cases) {
    auto plan = transfer_plan_remote(c.items, c.source, c.target);
    std::vector<std::string> got;
    for (const auto& i : plan) got.push_back(i.destination);
    EXPECT_EQ(got, c.destinations) << c.source;
  }
}

TEST(TransferPlan, SourcesAreReadStrictly) {
  Harness h;
  // A complete transfer_start argument object except for sources, so every refusal below comes
  // from the sources alone.
  auto args = [](const std::string& sources) {
    return R"({"protocol":"sftp","conn":1,"upload":true,"target":"/srv","label":"x","sources":)" + sources + "}";
  };
  struct Case {
    std::string sources;
    std::string fault;  // part of the error
  } cases[] = {
      {R"([{"path":"/a"}])", "champ « is_dir » manquant"},
      {R"([{"path":"/a","is_dir":"yes"}])", "type invalide pour « is_dir » : un texte, un booléen attendu"},
      {R"([{"path":3,"is_dir":true}])", "type invalide pour « path »"},
      {R"(["/a"])", "objet Source attendu"},
  };
  // Each malformed source must fail the call, and the error must contain the case's fault text.
  for (const auto& c : cases) {
    auto out = h.call_text("transfer_start", args(c.sources));
    EXPECT_FALSE(out.ok) << c.sources;
    EXPECT_NE(out.error.find(c.fault), std::string::npos) << c.sources << " gave " << out.error;
  }
  // An unknown extra key is no fault: only a missing or mistyped path or is_dir is refused.
  EXPECT_EQ(source_fault(Json::parse(R"({"path":"/a","is_dir":true,"other":1})")), std::nullopt);
  // A key given twice is refused by the reader of the page's messages.
  auto msg = read_page_message(R"({"id":4,"kind":"invoke","name":"transfer_start","args":)" +
                               args(R"([{"path":"/a","is_dir":true,"is_dir":false}])") + "}");
  // The duplicate is caught while reading the whole message, before any source is checked.
  EXPECT_NE(msg.fault.find("« is_dir » en double"), std::string::npos) << msg.fault;
}

}  // namespace
