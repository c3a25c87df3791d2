// The assistant list through the dispatcher: "agents.json" read, checked and
// written, and the look-up of installed programs on a temporary PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>

#include "lib/clock.hpp"
#include "lib/data_file.hpp"
#include "mcp/agents.hpp"
#include "peers.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace sfs = std::filesystem;

// Tests here share this one file, so the Agents fixture deletes it before each of its tests and
// DamagedListIsNeverReplaced removes it at the end.
sfs::path agents_file() { return data_file_path("agents.json"); }

// Builds an entry with exactly the four text members that reading requires; ReadingTheFile shows
// that a missing one or a number in place of a text is refused.
Json agent(const std::string& id, const std::string& name, const std::string& command,
           const std::string& branchement) {
  Json o = Json::object();
  o["id"] = id;
  o["name"] = name;
  o["command"] = command;
  o["branchement"] = branchement;
  return o;
}

// The list agents_list answers while no file exists. RefusedSavesLeaveTheFileAlone saves it to get
// a file whose bytes must then survive.
Json ready_made() {
  return Json::array({agent("claude", "Claude Code", "claude", "claude"),
                      agent("opencode", "OpenCode", "opencode", "opencode")});
}

// Golden files sit in the source tree under tests/mcp/golden, so the save is compared byte for
// byte, layout included.
std::string golden(const std::string& name) {
  return read_file(sfs::path(TARNEL_SOURCE_DIR) / "tests/mcp/golden" / name);
}

// The Harness member is built before SetUp runs, and SetUp deletes the file, so every test starts
// from the ready-made list.
class Agents : public ::testing::Test {
 protected:
  void SetUp() override { sfs::remove(agents_file()); }
  Harness h;
};

// An absent file is not an error: the ready-made list is answered and no file is created.
TEST_F(Agents, ReadyMadeListIsAnsweredWithoutWritingTheFile) {
  EXPECT_EQ(h.ok("agents_list"), ready_made());
  EXPECT_FALSE(sfs::exists(agents_file()));
  // A saved empty list stays empty: it does not bring the ready-made one back.
  EXPECT_EQ(h.ok("agents_save", {{"agents", Json::array()}}), Json::array());
  // An empty list is written as "[]" with no newline.
  EXPECT_EQ(read_file(agents_file()), "[]");
  EXPECT_EQ(h.ok("agents_list"), Json::array());
}

TEST_F(Agents, ReadingTheFile) {
  struct Case {
    std::string text;
    std::string error;  // empty: answered `list`
    // Defaults to an empty list, so the cases that give only text and an empty error expect [].
    Json list = Json::array();
  };
  const std::vector<Case> cases = {
      {"[]", ""},
      {" [\n]\n\t", ""},
      // Other members are passed over; nothing of the save's checks applies.
      {R"([{"branchement":"Claude","command":"  x ","name":"","id":"","extra":[1]}])", "",
       Json::array({agent("", "", "  x ", "Claude")})},
      {"[{\"id\":\"a\",\"name\":\"n\",\"command\":\"c\",\"branchement\":\"\",\"id\":\"b\"}]",
       "champ « id » en double à la ligne 1, colonne 54"},
      {"[\n  {\"id\":\"a\",\"name\":\"n\",\"command\":\"c\"}\n]", "champ « branchement » manquant à la ligne 2, colonne 3"},
      {"[{\"id\":\"a\",\"name\":\"n\",\"command\":7,\"branchement\":\"\"}]", "type invalide pour « command » : un nombre, un texte attendu à la ligne 1, colonne 33"},
      {"{\"id\":\"a\"}", "une liste attendue à la ligne 1, colonne 1"},
      {"[] x", "à la ligne 1, colonne 4"},
      {"[{\"id\":\"caf\xe9\",\"name\":\"n\",\"command\":\"c\",\"branchement\":\"\"}]",
       "le contenu n'est pas de l'UTF-8 valide"},
  };
  // Each case overwrites the file and then lists it. On success the answer must equal dump()'s
  // text, so member order counts too.
  for (const auto& c : cases) {
    write_file(agents_file(), c.text);
    auto out = h.call("agents_list");
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.text << ": " << out.error;
      EXPECT_EQ(out.json, c.list.dump()) << c.text;
    } else {
      EXPECT_FALSE(out.ok) << c.text;
      // The error only has to contain the expected text, so whatever surrounds it in the answer
      // does not matter.
      EXPECT_NE(out.error.find(c.error), std::string::npos) << c.text << ": " << out.error;
    }
  }
}

TEST_F(Agents, SaveTrimsGivesNewIdsAndWritesTheFileAsLaidOut) {
  // U+3000 and U+00A0 are white space too.
  Json list = Json::array({agent("claude", "  Claude Code\t", "\u3000claude --model opus\u00a0", "claude"),
                           agent("agent:1700000000000:1", "Éditeur « local »", "aider", ""),
                           agent("x\"y", "OpenCode", "opencode", "opencode")});
  // The answer is the list as saved, trimmed, and agents_list later returns the same list.
  auto saved = h.ok("agents_save", {{"agents", list}});
  EXPECT_EQ(saved[0], agent("claude", "Claude Code", "claude --model opus", "claude"));
  EXPECT_EQ(saved[1], list[1]);
  EXPECT_EQ(read_file(agents_file()), golden("agents.json"));
  EXPECT_EQ(h.ok("agents_list"), saved);

  // New entries share one time and take their place in the list; a kept id
  // is never touched, nor checked against the others.
  Json more = Json::array({agent("", "A", "a", ""), agent("k", "B", "b", ""), agent("", "C", "c", ""),
                           agent("k", "D", "d", "")});
  // The two clock readings bracket the save, which bounds the milliseconds written into the new
  // ids.
  auto before = unix_time_ms();
  auto got = h.ok("agents_save", {{"agents", more}});
  auto after = unix_time_ms();
  std::smatch m0, m2;
  std::string id0 = got[0]["id"], id2 = got[2]["id"];
  // A new id has the form agent:<ms>:<index>, where the index is the entry's place in the whole
  // list (0 and 2 here), not a count of new entries.
  ASSERT_TRUE(std::regex_match(id0, m0, std::regex("agent:([0-9]+):0"))) << id0;
  ASSERT_TRUE(std::regex_match(id2, m2, std::regex("agent:([0-9]+):2"))) << id2;
  // Both new entries get the same millisecond, so only the index tells them apart.
  EXPECT_EQ(m0[1], m2[1]);
  auto ms = std::stoll(m0[1]);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after);
  // Two entries keep the id "k": a duplicate id is not refused on save.
  EXPECT_EQ(got[1]["id"], "k");
  EXPECT_EQ(got[3]["id"], "k");
  EXPECT_EQ(h.ok("agents_list"), got);
}

TEST_F(Agents, RefusedSavesLeaveTheFileAlone) {
  h.ok("agents_save", {{"agents", ready_made()}});
  auto kept = read_file(agents_file());
  const std::string needs = "Chaque assistant a besoin d'un nom et d'une commande.";
  struct Case {
    Json entry;
    std::string error;
  };
  // A name of only spaces and a command of only U+2003 both count as empty. Branchement is matched
  // exactly, so a leading or trailing space or a capital letter makes it unknown, and the error
  // repeats the value unchanged.
  const std::vector<Case> cases = {
      {agent("", "   ", "claude", ""), needs},
      {agent("", "Nom", "\u2003", ""), needs},
      {agent("", "Nom", "claude", " claude"), "Branchement inconnu :  claude"},
      {agent("", "Nom", "claude", "Claude"), "Branchement inconnu : Claude"},
      {agent("", "Nom", "claude", "opencode "), "Branchement inconnu : opencode "},
  };
  for (const auto& c : cases) {
    // A good entry first: the fault is found all the same, before any write.
    EXPECT_EQ(h.err("agents_save", {{"agents", Json::array({ready_made()[0], c.entry})}}), c.error) << c.entry;
    // The bytes are unchanged even though the first entry was good, so the whole list is checked
    // before anything is written.
    EXPECT_EQ(read_file(agents_file()), kept);
  }
  // The first fault in list order is the one named.
  EXPECT_EQ(h.err("agents_save", {{"agents", Json::array({cases[2].entry, cases[0].entry})}}),
            "Branchement inconnu :  claude");

  // What is not a list of four texts stops in the argument extraction.
  for (const Json& bad : {Json(Json::object()), Json::array({Json::array({"a", "b", "c", ""})}),
                          Json::array({{{"id", "a"}, {"name", "n"}, {"command", "c"}}}),
                          Json::array({{{"id", "a"}, {"name", "n"}, {"command", "c"}, {"branchement", nullptr}}})}) {
    // The cases are an object, an entry given as an array, a missing branchement and a null
    // branchement. Each error must name the "agents" argument.
    auto err = h.err("agents_save", {{"agents", bad}});
    EXPECT_NE(err.find("agents"), std::string::npos) << bad << ": " << err;
  }
  EXPECT_EQ(read_file(agents_file()), kept);
}

// Run by DamagedListIsNeverReplaced for each damage, without privileges:
// the list's error, and a save refused with that error.
TEST(AgentsChild, DISABLED_ListAndSave) {
  // The DISABLED_ prefix keeps this test out of a normal run; the parent starts it in a child
  // process through self_argv.
  Harness h;
  // Listing must fail, and its error text is what the refused save must repeat word for word.
  auto listed = h.err("agents_list");
  EXPECT_EQ(h.err("agents_save", {{"agents", Json::array({agent("", "Nouveau", "nouveau", "")})}}), listed);
  // The parent looks for this "ERROR\t" line in the child's output.
  std::cout << "ERROR\t" << listed << std::endl;
}

TEST_F(Agents, DamagedListIsNeverReplaced) {
  const std::string typo = "[\n  {\n    \"id\": \"mien\",\n    \"name\": \"Mien\",\n    \"command\": \"mien\"\n"
                           "    \"branchement\": \"\"\n  }\n]";
  // A valid list, so the two permission cases fail only on access.
  const std::string good = "[{\"id\": \"a\", \"name\": \"A\", \"command\": \"a\", \"branchement\": \"\"}]";
  // Each damage gives bytes, a mode, whether the owner changes, and a text the child's error must
  // contain.
  struct Damage {
    const char* what;
    std::string bytes;
    mode_t mode;
    bool other_owner;
    const char* error;
  } damages[] = {
      {"empty", "", 0600, false, "fin du texte inattendue"},
      {"truncated", typo.substr(0, 30), 0600, false, "texte non terminé à la ligne 4"},
      {"garbage", "\x7f" "ELF\x02\x01\x01\xff\xfe", 0600, false, "le contenu n'est pas de l'UTF-8 valide"},
      {"one typo", typo, 0600, false, "« , » ou « } » attendu à la ligne 6, colonne 5"},
      {"wrong shape", "{\"id\": \"a\"}", 0600, false, "une liste attendue"},
      {"member missing", "[{\"id\": \"a\", \"name\": \"A\", \"command\": \"a\"}]", 0600, false,
       "champ « branchement » manquant"},
      {"too big", "[" + std::string(kMaxDataFileBytes, ' ') + "]", 0600, false, "File too large (os error 27)"},
      {"unreadable", good, 0000, false, "Permission denied (os error 13)"},
      {"another owner", good, 0600, true, "Permission denied (os error 13)"},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    if (d.other_owner && ::geteuid() != 0) continue;  // giving a file away needs root
    // Removing the file first means a new file is created, so its mode and owner come only from
    // this case's chmod and chown.
    sfs::remove(agents_file());
    write_file(agents_file(), d.bytes);
    // The mode is set after writing, because the 0000 case could not be written otherwise.
    ASSERT_EQ(::chmod(agents_file().c_str(), d.mode), 0);
    if (d.other_owner) {
      ASSERT_EQ(::chown(agents_file().c_str(), 4242, 4242), 0);
    }
    struct stat before {};
    ASSERT_EQ(::stat(agents_file().c_str(), &before), 0);
    std::string out;
    // Exit status 0 means every expectation in the child held: the list failed and the save
    // repeated its error.
    EXPECT_EQ(run_command(self_argv("AgentsChild.DISABLED_ListAndSave", {}, true), &out), 0) << out;
    EXPECT_NE(out.find("ERROR\t"), std::string::npos) << out;
    EXPECT_NE(out.find(d.error), std::string::npos) << out;
    // The same file, as it was.
    struct stat after {};
    ASSERT_EQ(::stat(agents_file().c_str(), &after), 0);
    // Keeping the same inode shows that no new file was renamed into place.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    ::chmod(agents_file().c_str(), 0600);
    // The file is restored to 0600 first, so the unreadable case can be read back. Comparing with
    // == inside EXPECT_TRUE keeps a failure from printing the large bytes.
    EXPECT_TRUE(read_file(agents_file()) == d.bytes);
  }
  sfs::remove(agents_file());
}

// A save killed at any moment leaves the whole old list or the whole new one.
// The savers are forked children; this process starts no thread before.
TEST(AgentsFile, KilledSaveLeavesTheOldOrTheNewFile) {
  // With 3000 entries, each carrying a 40-character option, the text is large enough for a kill to
  // land during a write.
  auto big = [](const std::string& tag) {
    Json list = Json::array();
    for (int i = 0; i < 3000; ++i) {
      list.push_back(agent(tag + std::to_string(i), "Assistant " + tag + std::to_string(i),
                           "commande --option " + std::string(40, 'x'), ""));
    }
    return list;
  };
  // The two tags make the two texts differ, so the file read back shows which save it came from.
  const Json lists[2] = {big("a"), big("b")};
  // The file must equal one of these exactly, so a save is expected to write the
  // strict_json::pretty layout.
  const std::string texts[2] = {strict_json::pretty(lists[0]), strict_json::pretty(lists[1])};
  write_file(agents_file(), texts[0]);
  for (int round = 0; round < 12; ++round) {
    // The child writes one byte to the pipe after each save that succeeds.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      Harness child;
      // The child alternates, starting with list b ((0+1)%2 = 1), and only the kill stops it.
      // Exits 3 and 4 are normal exits, which fail the WIFSIGNALED check.
      for (int i = 0;; ++i) {
        auto out = child.call("agents_save", {{"agents", lists[(i + 1) % 2]}});
        if (!out.ok) ::_exit(3);
        if (::write(ready[1], "s", 1) != 1) ::_exit(4);
      }
    }
    ::close(ready[1]);
    // Let the child finish a few saves, then kill it in the middle of
    // another one: each round waits one more save, so the kill lands at
    // different points of the write.
    char c;
    // Round r waits for 1 + r%4 saves: 1, 2, 3, 4, then 1 again. The pause before the kill grows
    // by 700 µs each round.
    for (int i = 0; i < 1 + round % 4; ++i) ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::usleep(static_cast<useconds_t>(round * 700));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(ready[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child ended on its own: " << status;
    auto text = read_file(agents_file());
    // Only a whole old or whole new text passes; a mix or a cut-off file fails.
    EXPECT_TRUE(text == texts[0] || text == texts[1]) << "round " << round << ": " << text.size() << " bytes";
  }
  // A new Harness must still be able to read what the last killed save left.
  Harness h;
  auto out = h.call("agents_list");
  EXPECT_TRUE(out.ok) << out.error;
}

// The first word of each command is looked up on a PATH made of two temporary folders, with the
// working directory moved to a third.
TEST(AgentsInstalled, FirstWordLookedUpOnThePath) {
  Harness h;
  auto bin = fresh_dir("bin");
  auto other = fresh_dir("other");
  auto here = fresh_dir("here");
  auto put = [](const sfs::path& p, sfs::perms perms) {
    write_file(p, "#!/bin/sh\nexit 0\n");
    sfs::permissions(p, perms);
  };
  // The plain files have no execute bit at all, so they count as not installed.
  const auto exec = sfs::perms::owner_all | sfs::perms::group_read | sfs::perms::others_read;
  const auto plain = sfs::perms::owner_read | sfs::perms::owner_write;
  put(bin / "claude", exec);
  put(bin / "lu", plain);
  put(other / "lu", exec);  // a later folder of PATH still counts
  sfs::create_directory(bin / "dossier");
  sfs::create_symlink(bin / "claude", bin / "lien");
  sfs::create_symlink(bin / "nulle-part", bin / "casse");
  put(here / "x", exec);
  put(here / "y", plain);

  // getenv may return null, and then PATH is restored as an empty string.
  const char* old_path = std::getenv("PATH");
  std::string kept_path = old_path ? old_path : "";
  auto old_cwd = sfs::current_path();
  setenv("PATH", (bin.string() + ":" + other.string()).c_str(), 1);
  sfs::current_path(here);

  struct Case {
    std::string command;
    bool installed;
  };
  // Leading U+00A0 is skipped and U+2003 ends the word. "claude;true" stays one word and is not
  // found. Words with a slash are checked as paths from the current folder.
  const std::vector<Case> cases = {
      {"claude", true},
      {"   claude --model opus", true},
      {"\u00a0claude\u2003--model", true},
      {"claude-bis", false},
      {"lu", true},
      {"dossier", false},
      {"lien", true},
      {"casse", false},
      {"absent", false},
      {"   ", false},
      {"", false},
      {"./x", true},
      {"./y", false},
      {(here / "x").string() + " --aide", true},
      {"x", false},  // the current folder is not on PATH
      {"claude;true", false},
  };
  // All the commands go in one call, and the answer holds one boolean per command, in the same
  // order.
  Json commands = Json::array();
  for (const auto& c : cases) commands.push_back(c.command);
  auto got = h.ok("agents_installed", {{"commands", commands}});

  // PATH and the folder are restored before the ASSERTs, so a failing one does not leave them
  // changed.
  sfs::current_path(old_cwd);
  setenv("PATH", kept_path.c_str(), 1);
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i], cases[i].installed) << cases[i].command;

  // A blank command gives an empty word, which keeps the results lined up with their input.
  EXPECT_EQ(agents::command_first_words({"  a b", "\tb", " ", "c\u3000d"}),
            (std::vector<std::string>{"a", "b", "", "c"}));
}

}  // namespace
}  // namespace tarnel::test
