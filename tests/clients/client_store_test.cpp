// The client list: the record reader, the data file's form, the commands and
// the soundness of its writes.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/resource.h>

#include <set>
#include <thread>

#include "helpers.hpp"
#include "import/clients.hpp"
#include "lib/data_file.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

// Starts from port 0 on an sftp host, and each key in extra adds to or replaces the default.
// SaveValidatesAndFillsPorts shows that a saved port 0 becomes 22 for sftp and 21 for ftp.
Json client(const std::string& id, const std::string& name, Json extra = Json::object()) {
  Json c = {{"id", id}, {"name", name}, {"port", 0}, {"protocol", "sftp"}, {"host", "h.example"}};
  for (auto& [k, v] : extra.items()) c[k] = v;
  return c;
}

std::filesystem::path clients_file() { return data_dir() / "clients.json"; }

// Keeps the order of the list, and at() throws when an entry has no "id".
std::vector<std::string> ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.at("id").get<std::string>());
  return out;
}

struct ReaderCase {
  const char* text;
  const char* error;  // empty: the text reads
};

}  // namespace

TEST_F(ClientsTest, FileReaderRejectsFaultsWithLineAndColumn) {
  const ReaderCase cases[] = {
      {"[\n  {\"id\": \"a\", \"name\": \"b\", \"port\": 22, \"id\": \"c\"}\n]",
       "champ « id » en double à la ligne 2, colonne 40"},
      {"[\n  {\"id\": \"a\", \"name\": \"b\"}\n]", "champ « port » manquant à la ligne 2, colonne 3"},
      {"[{\"name\": \"b\", \"port\": 1}]", "champ « id » manquant à la ligne 1, colonne 2"},
      {"[{\"id\": \"a\", \"name\": \"b\", \"port\": \"22\"}]",
       "type invalide pour « port » : un texte, un entier de 0 à 65535 attendu à la ligne 1, colonne 35"},
      {"[{\"id\": \"a\", \"name\": \"b\", \"port\": 65536}]",
       "valeur 65536 hors limites pour « port » : entier de 0 à 65535 attendu à la ligne 1, colonne 35"},
      {"[{\"id\": \"a\", \"name\": \"b\", \"port\": -1}]", "valeur -1 hors limites"},
      {"[{\"id\": \"a\", \"name\": \"b\", \"port\": 22.0}]", "type invalide pour « port »"},
      {"[{\"id\": \"a\", \"name\": null, \"port\": 22}]", "type invalide pour « name » : null"},
      {"[{\"id\": \"a\", \"name\": \"b\", \"port\": 22, \"key_file\": 3}]",
       "type invalide pour « key_file »"},
      {"[{\"id\": \"é\", \"name\": \"b\", \"port\": 22}] x", "caractères en trop après la valeur à la ligne 1, colonne 40"},
      {"[[\"a\", \"b\"]]", "liste trop courte : champ « port » manquant à la ligne 1, colonne 2"},
      {"{}", "une liste attendue à la ligne 1, colonne 1"},
      {"[{\"id\": \"a\", \"name\": \"b\", \"port\": 22}", "fin du texte inattendue"},
      {"[{\"id\": \"a\" \"name\": \"b\", \"port\": 22}]", "« , » ou « } » attendu à la ligne 1, colonne 13"},
      {"[{\"id\": \"a\\ud800\", \"name\": \"b\", \"port\": 22}]", "demi-caractère UTF-16 isolé"},
      {"[{\"id\": \"a\nb\", \"name\": \"b\", \"port\": 22}]", "caractère de contrôle dans un texte"},
      {"[\"x\"]", "un objet attendu"},
      // Accepted forms.
      {"[]", ""},
      {"  [ ] \n\t\r\n", ""},
      {"[{\"port\": 0, \"name\": \"n\", \"id\": \"i\", \"other\": {\"x\": [1]}}]", ""},
      {"[[\"a\", \"b\", \"g\", \"sftp\", \"h\", 22, \"u\", \"/p\", null, \"/l\", \"s\", \"aucun\"]]", ""},
      {"[[\"a\", \"b\", \"\", \"\", \"\", 22]]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(clients_file(), c.text);
    // An empty error string means the text must read.
    if (*c.error) {
      auto e = h.err("clients_list");
      EXPECT_NE(e.find(c.error), std::string::npos) << e;
      // Nothing overwrites a file that could not be read.
      EXPECT_EQ(h.err("client_save", {{"client", client("", "n")}, {"password", nullptr}}), e);
      // Every command that writes fails with the same message as the listing when the file cannot
      // be read. The next check requires the file to be unchanged byte for byte.
      EXPECT_EQ(h.err("client_delete", {{"clientId", "a"}}), e);
      EXPECT_EQ(h.err("client_set_ftp_tls", {{"clientId", "a"}, {"mode", ""}}), e);
      EXPECT_EQ(read_file(clients_file()), c.text);
    } else {
      EXPECT_TRUE(h.ok("clients_list").is_array());
    }
  }
}

TEST_F(ClientsTest, FileThatIsNotUtf8IsRefused) {
  // Byte 0xff can never occur in UTF-8, so the reader refuses the file and names the encoding in
  // its error.
  write_file(clients_file(), "[{\"id\": \"\xff\", \"name\": \"b\", \"port\": 22}]");
  EXPECT_NE(h.err("clients_list").find("UTF-8"), std::string::npos);
}

TEST_F(ClientsTest, EntryFormsReadWithDefaultsAndUnknownKeysDisappear) {
  write_file(clients_file(),
             "[{\"id\": \"i\", \"name\": \"n\", \"port\": 7, \"extra\": 1},"
             " [\"a\", \"b\", \"g\", \"ftp\", \"h\", 21, \"u\"]]");
  auto list = h.ok("clients_list");
  // Missing fields take defaults: empty texts and a null key_file. The unknown "extra" key is gone
  // from the result.
  EXPECT_EQ(to_json_text(list),
            R"([{"id":"i","name":"n","group":"","protocol":"","host":"","port":7,"user":"","path":"","key_file":null,"local_path":"","source":"","ftp_tls":""},)"
            R"({"id":"a","name":"b","group":"g","protocol":"ftp","host":"h","port":21,"user":"u","path":"","key_file":null,"local_path":"","source":"","ftp_tls":""}])");
  // Any write rewrites the whole file from the records that were read, which is why "extra"
  // disappears from the file as well.
  h.ok("client_set_ftp_tls", {{"clientId", "a"}, {"mode", "verifie"}});
  EXPECT_EQ(read_file(clients_file()).find("extra"), std::string::npos);
}

// The same reader checks the "client" argument, but its errors carry no line or column. The array
// form is refused as an argument, and nothing is written.
TEST_F(ClientsTest, RecordArgumentIsCheckedWithoutPosition) {
  auto e = h.err("client_save", {{"client", {{"id", ""}, {"name", "x"}}}});
  EXPECT_EQ(e, "client_save : argument « client » invalide : champ « port » manquant");
  e = h.err("client_save", {{"client", {{"id", ""}, {"name", "x"}, {"port", 70000}}}});
  EXPECT_NE(e.find("hors limites pour « port »"), std::string::npos);
  EXPECT_EQ(e.find("ligne"), std::string::npos);
  e = h.err("client_save", {{"client", Json::array({"a", "b", "", "", "", 22})}});
  EXPECT_NE(e.find("argument « client » invalide"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(clients_file()));
}

TEST_F(ClientsTest, NoFileListsEmptyAndCreatesOnlyTheFolder) {
  std::error_code ec;
  // With the data folder removed, listing returns an empty array and recreates the folder, but not
  // the file.
  std::filesystem::remove_all(data_dir(), ec);
  EXPECT_EQ(h.ok("clients_list"), Json::array());
  EXPECT_TRUE(std::filesystem::is_directory(data_dir()));
  EXPECT_FALSE(std::filesystem::exists(clients_file()));
}

TEST_F(ClientsTest, WrittenFileHasTheDataFileForm) {
  h.ok("client_save",
       {{"client", client("x:1", "  Élodie — prod  ",
                          {{"group", "Clients"}, {"path", "/var/\"www\"\t"}, {"local_path", " /tmp "}})}});
  // The file has two-space indentation, one key per line in a fixed order, and no final newline.
  // name and local_path are trimmed at both ends while path is kept as given, and port 0 becomes
  // 22 for sftp.
  EXPECT_EQ(read_file(clients_file()),
            "[\n"
            "  {\n"
            "    \"id\": \"x:1\",\n"
            "    \"name\": \"Élodie — prod\",\n"
            "    \"group\": \"Clients\",\n"
            "    \"protocol\": \"sftp\",\n"
            "    \"host\": \"h.example\",\n"
            "    \"port\": 22,\n"
            "    \"user\": \"\",\n"
            "    \"path\": \"/var/\\\"www\\\"\\t\",\n"
            "    \"key_file\": null,\n"
            "    \"local_path\": \"/tmp\",\n"
            "    \"source\": \"\",\n"
            "    \"ftp_tls\": \"\"\n"
            "  }\n"
            "]");
  h.ok("client_delete", {{"clientId", "x:1"}});
  // Deleting the only client writes the empty list as "[]" instead of removing the file.
  EXPECT_EQ(read_file(clients_file()), "[]");
}

TEST_F(ClientsTest, SaveValidatesAndFillsPorts) {
  struct Case {
    Json extra;
    const char* error;
    // The host and port expected after a successful save. error is null when the save must
    // succeed.
    const char* host;  // expected host when saved
    int port;
  };
  // The protocol must match exactly, so "SFTP" is refused. A name made only of a no-break space
  // and a newline counts as empty. A port of 0 is filled with 22 for sftp or an empty protocol and
  // 21 for ftp, 2121 is kept, and the host is trimmed.
  const Case cases[] = {
      {{{"name", "   "}}, "Le nom est obligatoire.", "", 0},
      {{{"name", "\u00a0\n"}}, "Le nom est obligatoire.", "", 0},
      {{{"protocol", "SFTP"}}, "Protocole inconnu", "", 0},
      {{{"protocol", "ssh"}}, "Protocole inconnu", "", 0},
      {{{"protocol", ""}, {"local_path", ""}}, "Indiquez un dossier local, un serveur, ou les deux.", "", 0},
      {{{"protocol", "sftp"}, {"host", " \t "}}, "L'hôte du serveur est obligatoire.", "", 0},
      {{{"protocol", "ftp"}, {"host", ""}}, "L'hôte du serveur est obligatoire.", "", 0},
      {{{"protocol", ""}, {"local_path", "/srv"}}, nullptr, "", 22},
      {{{"protocol", "ftp"}}, nullptr, "h.example", 21},
      {{{"protocol", "sftp"}, {"host", " h2 "}}, nullptr, "h2", 22},
      {{{"protocol", "ftp"}, {"port", 2121}}, nullptr, "h.example", 2121},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra.dump());
    auto arg = client("v", "Nom", c.extra);
    if (c.error) {
      EXPECT_EQ(h.err("client_save", {{"client", arg}}), c.error);
      EXPECT_FALSE(std::filesystem::exists(clients_file()));
    } else {
      auto list = h.ok("client_save", {{"client", arg}});
      ASSERT_EQ(list.size(), 1u);
      EXPECT_EQ(list[0]["host"], c.host);
      EXPECT_EQ(list[0]["port"], c.port);
      // The file is removed after each case so that the next save starts from an empty list.
      std::filesystem::remove(clients_file());
    }
  }
}

TEST_F(ClientsTest, NewIdsComeFromTheClockAndAreMovedOnUntilFree) {
  auto list = h.ok("client_save", {{"client", client("", "A", {{"source", "x"}})}});
  ASSERT_EQ(list.size(), 1u);
  std::string id = list[0]["id"];
  // A new id is "manuel:" followed by a number from the clock, and the source becomes "manuel"
  // even though "x" was sent.
  ASSERT_EQ(id.rfind("manuel:", 0), 0u);
  EXPECT_EQ(list[0]["source"], "manuel");
  // 7 is the length of "manuel:".
  std::uint64_t first = std::stoull(id.substr(7));
  // Saved again under its id: replaced in place, source kept.
  auto again = client(id, "A2", {{"source", "manuel"}});
  list = h.ok("client_save", {{"client", again}});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "A2");

  // Occupy the next ids of the clock: a new client must not take one of them.
  std::vector<Client> taken;
  // Takes the 3000 numbers that follow the first id, so the clock's next values are all in use.
  for (std::uint64_t k = 0; k < 3000; ++k) {
    Client c;
    c.id = "manuel:" + std::to_string(first + k);
    c.name = "t";
    c.port = 22;
    taken.push_back(c);
  }
  save_clients(taken);
  list = h.ok("client_save", {{"client", client("", "B")}});
  ASSERT_EQ(list.size(), 3001u);
  auto all = ids(list);
  std::set<std::string> seen(all.begin(), all.end());
  // All 3001 ids differ: the new client's id was moved past every taken one.
  EXPECT_EQ(seen.size(), 3001u) << "an id was used twice";
}

TEST_F(ClientsTest, SortsByGroupThenNameStableAndCaseBlind) {
  // The expected order: c2 with the empty group comes first, then c4 in group "b". In group g/G,
  // "Alpha" and "ALPHA" compare equal, so stability keeps c1 before c3, then c0 "beta", then the
  // Greek groups.
  const char* entries[][2] = {
      {"g", "beta"}, {"G", "Alpha"}, {"", "zed"}, {"g", "ALPHA"}, {"b", "x"}, {"ΟΔΟΣ", "1"},
      {"οδος", "1"}, {"οδοσ", "2"},
  };
  std::vector<Client> list;
  int n = 0;
  for (auto& e : entries) {
    Client c;
    c.id = "c" + std::to_string(n++);
    c.group = e[0];
    c.name = e[1];
    c.port = 22;
    list.push_back(c);
  }
  save_clients(list);
  // Saving any client sorts the whole list.
  auto out = h.ok("client_save", {{"client", client("c2", "zed", {{"group", ""}})}});
  // "ΟΔΟΣ" lower-cases to "οδος" (final sigma), the same as c6; "οδοσ" stays apart.
  EXPECT_EQ(ids(out), (std::vector<std::string>{"c2", "c4", "c1", "c3", "c0", "c5", "c6", "c7"}));
  // Listing keeps the file's order.
  EXPECT_EQ(ids(h.ok("clients_list")), ids(out));
}

TEST_F(ClientsTest, DeleteAndFtpModeKeepOrderAndTolerateUnknownIds) {
  std::vector<Client> list;
  // "a" appears twice, and deleting "a" removes both entries while the others keep their order.
  for (const char* id : {"z", "a", "m", "a"}) {
    Client c;
    c.id = id;
    c.name = id;
    c.port = 1;
    list.push_back(c);
  }
  save_clients(list);
  EXPECT_EQ(ids(h.ok("client_delete", {{"clientId", "a"}})), (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ(ids(h.ok("client_delete", {{"clientId", "nope"}})), (std::vector<std::string>{"z", "m"}));
  // Mode names must match exactly, so "AUCUN" is refused. Setting a mode on an unknown id returns
  // null without an error.
  EXPECT_EQ(h.err("client_set_ftp_tls", {{"clientId", "m"}, {"mode", "AUCUN"}}),
            "Mode de chiffrement inconnu");
  EXPECT_EQ(h.ok("client_set_ftp_tls", {{"clientId", "m"}, {"mode", "sans-verif"}}), Json(nullptr));
  EXPECT_EQ(h.ok("client_set_ftp_tls", {{"clientId", "ghost"}, {"mode", "aucun"}}), Json(nullptr));
  auto now = h.ok("clients_list");
  EXPECT_EQ(ids(now), (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ(now[1]["ftp_tls"], "sans-verif");
  // An empty mode clears the stored one.
  h.ok("client_set_ftp_tls", {{"clientId", "m"}, {"mode", ""}});
  EXPECT_EQ(h.ok("clients_list")[1]["ftp_tls"], "");
}

TEST_F(ClientsTest, MergeKeepsStoredFolderAndModeWhenImportHasNone) {
  Client stored;
  stored.id = "imp:1";
  stored.name = "one";
  stored.local_path = "/home/me/site";
  stored.ftp_tls = "aucun";
  stored.key_file = "k";
  save_clients({stored});
  Client a = stored;
  a.local_path = "";
  a.ftp_tls = "";
  // The import has no key_file, an empty local_path and an empty ftp_tls.
  a.key_file.reset();
  a.source = "filezilla";
  Client b;
  b.id = "imp:2";
  b.name = "first";
  Client b2 = b;
  b2.name = "second";
  auto [count, list] = merge_imported_clients({a, b, b2});
  // The count is 3 because every imported record counts, including b and b2, which share one id.
  EXPECT_EQ(count, 3u);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, "imp:1");
  EXPECT_EQ(list[0].local_path, "/home/me/site");
  EXPECT_EQ(list[0].ftp_tls, "aucun");
  // local_path and ftp_tls keep their stored values when the import leaves them empty, but
  // key_file and source follow the import, so key_file is gone.
  EXPECT_FALSE(list[0].key_file.has_value());
  EXPECT_EQ(list[0].source, "filezilla");
  // Of the two records with the same id, the later one, b2, is kept.
  EXPECT_EQ(list[1].name, "second");
  Client c = a;
  c.local_path = "/new";
  c.ftp_tls = "verifie";
  // Non-empty values from the import replace the stored ones.
  list = merge_imported_clients({c}).second;
  EXPECT_EQ(list[0].local_path, "/new");
  EXPECT_EQ(list[0].ftp_tls, "verifie");
}

TEST_F(ClientsTest, ConcurrentWritersLoseNothing) {
  constexpr int kThreads = 8;
  constexpr int kEach = 15;
  Client base;
  base.id = "shared";
  base.name = "shared";
  base.protocol = "ftp";
  base.host = "h";
  base.port = 21;
  save_clients({base});
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int k = 0; k < kEach; ++k) {
        Client c;
        c.name = "n" + std::to_string(t) + "-" + std::to_string(k);
        c.protocol = "sftp";
        c.host = "h";
        // Each thread adds a new client and also rewrites the shared record, so the 8 threads race
        // on reading and rewriting the same file.
        save_client(c, std::nullopt);  // new id from the clock each time
        save_client_ftp_tls("shared", k % 2 ? "aucun" : "verifie");
      }
    });
  }
  for (auto& th : threads) th.join();
  auto list = load_clients();
  // 1 + 8 × 15 = 121 entries: no save may be lost to another thread's write.
  EXPECT_EQ(list.size(), 1u + kThreads * kEach);
  std::set<std::string> seen;
  for (const auto& c : list) seen.insert(c.id);
  EXPECT_EQ(seen.size(), list.size());
  // No temporary file is left behind.
  EXPECT_EQ(temp_files_in(data_dir()), std::vector<std::string>{});
}

TEST_F(ClientsTest, FailedWriteLeavesTheOldFileWhole) {
  h.ok("client_save", {{"client", client("keep", "Kept")}});
  auto before = read_file(clients_file());
  // A file-size limit makes the write of the new list fail like a full disk.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old;
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // 64 bytes is less than one saved record, and the file written before this already holds such a
  // record.
  small.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto e = h.err("client_save", {{"client", client("new", "New")}});
  // The limit is restored before the checks, so reading the file back is not affected by it.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(e, "File too large (os error 27)");
  EXPECT_EQ(read_file(clients_file()), before);
  // The old file is whole and no temporary file remains after the failed write.
  EXPECT_EQ(temp_files_in(data_dir()), std::vector<std::string>{});
}

// Run by KilledWriterLeavesAWholeFile in a child process: saves forever.
TEST(ClientsChild, DISABLED_SaveForever) {
  std::vector<Client> list;
  for (int k = 0;; ++k) {
    Client c;
    // Cycles over 400 ids with names of 200 letters each, so every save rewrites a large file and
    // a kill can land in the middle of a write.
    c.id = "id" + std::to_string(k % 400);
    c.name = std::string(200, 'a' + k % 26);
    c.port = 22;
    if (list.size() < 400) list.push_back(c);
    else list[k % 400] = c;
    save_clients(list);
  }
}

TEST_F(ClientsTest, KilledWriterLeavesAWholeFile) {
  // The test runs its own binary again through /proc/self/exe, with a filter that selects only the
  // disabled child test.
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (int round = 0; round < 5; ++round) {
    std::filesystem::remove(clients_file());
    // A child that saves in a loop, killed at an arbitrary moment.
    std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                     "--gtest_filter=ClientsChild.DISABLED_SaveForever"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Each save syncs to disk, so the first one can take seconds on a busy machine.
    for (int k = 0; k < 6000 && !std::filesystem::exists(clients_file()); ++k) usleep(10000);
    usleep(30000 + round * 17000);
    kill(pid, SIGKILL);
    int status = 0;
    // Reaps the child before its file is read.
    waitpid(pid, &status, 0);
    ASSERT_TRUE(std::filesystem::exists(clients_file()));
    // A partly written file would make load_clients throw and fail the test, and the list must
    // hold at least one entry.
    auto list = load_clients();  // throws when broken
    EXPECT_GT(list.size(), 0u);
  }
}
