// The data folder shared by running copies of the program, crashes and
// links: two copies saving at once, the temporary files of killed saves,
// data files that are links, and a folder that cannot be read.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <set>

#include "app/setup.hpp"
#include "ftp/cert_pins.hpp"
#include "helpers.hpp"
#include "lib/data_file.hpp"
#include "peers.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

constexpr int kSavesPerCopy = 100;
constexpr int kImportsPerCopy = 30;

Json shared_client(const std::string& id, const std::string& name) {
  return {{"id", id}, {"name", name}, {"port", 0}, {"protocol", "sftp"}, {"host", "h.example"}};
}

std::filesystem::path new_key(const std::filesystem::path& dir, const std::string& name) {
  auto path = dir / name;
  auto r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path.string()});
  EXPECT_EQ(r.status, 0) << r.out;
  return path;
}

// The accounts of the keyring's entries of the program's service.
std::set<std::string> keyring_accounts() {
  auto r = run({"secret-tool", "search", "--all", "service", "tarnel"});
  std::set<std::string> out;
  std::istringstream lines(r.out);
  const std::string key = "attribute.account = ";
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key, 0) == 0) out.insert(line.substr(key.size()));
  }
  return out;
}

// The names `dir` holds now that it did not hold in `before`.
std::set<std::string> new_names(const std::filesystem::path& dir, const std::set<std::string>& before) {
  std::set<std::string> out;
  for (const auto& n : names_in(dir)) {
    if (!before.count(n)) out.insert(n);
  }
  return out;
}

}  // namespace

// Run twice at once by TwoCopiesSavingAtOnceLoseNothing: one copy of the
// program saving clients and importing keys from the moment it is told to go.
TEST(DataSharingChild, DISABLED_SaveAndImport) {
  const std::string tag = getenv("TARNEL_COPY");
  const std::filesystem::path keys = getenv("TARNEL_KEYS");
  Harness h;
  std::cout << "READY" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  int failures = 0;
  std::string first;
  auto check = [&](const Outcome& o) {
    if (o.ok) return;
    if (failures++ == 0) first = o.error;
  };
  int imported = 0;
  for (int k = 0; k < kSavesPerCopy; ++k) {
    check(h.call("client_save",
                 {{"client", shared_client("", tag + "-" + std::to_string(k))}, {"password", nullptr}}));
    if (k % 3 == 0 && imported < kImportsPerCopy) {
      auto path = keys / (tag + "-" + std::to_string(imported++));
      check(h.call("ssh_key_import", {{"path", path.string()}, {"passphrase", nullptr}}));
    }
  }
  std::cout << "DONE\t" << failures << "\t" << first << std::endl;
}

TEST_F(ClientsTest, TwoCopiesSavingAtOnceLoseNothing) {
  const auto keys = fresh_dir("keys");
  const std::vector<std::string> tags = {"a", "b"};
  for (const auto& tag : tags) {
    for (int i = 0; i < kImportsPerCopy; ++i) new_key(keys, tag + "-" + std::to_string(i));
  }
  std::vector<std::unique_ptr<Child>> copies;
  for (const auto& tag : tags) {
    copies.push_back(std::make_unique<Child>(
        self_argv("DataSharingChild.DISABLED_SaveAndImport", {{"TARNEL_COPY", tag}, {"TARNEL_KEYS", keys.string()}}),
        std::map<std::string, std::string>{}, true));
  }
  auto line_of = [](Child& c, const std::string& prefix) {
    for (;;) {
      auto line = c.read_line(300000);
      if (line.empty() || line.rfind(prefix, 0) == 0) return line;
    }
  };
  // Both ready before either starts.
  for (auto& c : copies) ASSERT_EQ(line_of(*c, "READY"), "READY");
  for (auto& c : copies) c->send_line("go");
  for (auto& c : copies) EXPECT_EQ(line_of(*c, "DONE\t"), "DONE\t0\t");
  copies.clear();

  std::set<std::string> names;
  for (const auto& c : h.ok("clients_list")) names.insert(c["name"].get<std::string>());
  std::set<std::string> expected;
  for (const auto& tag : tags) {
    for (int k = 0; k < kSavesPerCopy; ++k) expected.insert(tag + "-" + std::to_string(k));
  }
  EXPECT_EQ(names, expected);

  auto listed = h.ok("ssh_keys_list");
  std::set<std::string> fingerprints, accounts;
  for (const auto& k : listed) {
    fingerprints.insert(k["fingerprint"].get<std::string>());
    accounts.insert("cle:" + k["id"].get<std::string>());
  }
  EXPECT_EQ(listed.size(), 2u * kImportsPerCopy);
  EXPECT_EQ(fingerprints.size(), 2u * kImportsPerCopy);
  // Every listed key has its secret, and no secret is left without its key.
  EXPECT_EQ(keyring_accounts(), accounts);
  EXPECT_EQ(temp_files_in(data_dir()), std::vector<std::string>{});
}

// Another copy that keeps the list (stuck, or waiting for the keyring)
// makes a change wait, then fail without writing; once it lets go, the
// change goes through.
TEST_F(ClientsTest, ListKeptByAnotherCopyMakesAChangeFailWithoutWriting) {
  h.ok("client_save", {{"client", shared_client("k:1", "Avant")}, {"password", nullptr}});
  const auto before = read_file(data_dir() / "clients.json");
  const auto lock = data_dir() / data_file_lock_name("clients.json");
  Child holder({"/bin/sh", "-c", "exec 3<\"$1\" && flock 3 && echo READY && exec sleep 600", "sh", lock.string()}, {},
               true);
  ASSERT_EQ(holder.read_line(30000), "READY");
  EXPECT_EQ(h.err("client_save", {{"client", shared_client("k:2", "Pendant")}, {"password", "secret"}}),
            data_file_busy_text("clients.json"));
  EXPECT_EQ(read_file(data_dir() / "clients.json"), before);
  EXPECT_EQ(keyring_lookup("tarnel", "k:2"), std::nullopt);
  holder.stop();
  EXPECT_EQ(h.ok("client_save", {{"client", shared_client("k:2", "Après")}, {"password", nullptr}}).size(), 2u);
}

// A pin that cannot be dropped fails the change that drops it, and the
// change leaves the client as it was: a mode changed with its old pin kept
// would have its next connection refused as a mismatch.
TEST_F(ClientsTest, APinThatCannotBeDroppedFailsTheChange) {
  Json pinned = shared_client("f:1", "Pinned");
  pinned["protocol"] = "ftp";
  pinned["ftp_tls"] = "verifie";
  h.ok("client_save", {{"client", pinned}, {"password", nullptr}});
  ftp::set_cert_pin("f:1", "AA:BB");
  const auto pins = data_dir() / "ftp_certificats.json";
  const auto list_before = read_file(data_dir() / "clients.json");
  const auto pins_before = read_file(pins);
  Json changed = pinned;
  changed["ftp_tls"] = "sans-verif";

  // The pin file kept by another copy.
  {
    const auto lock = data_dir() / data_file_lock_name("ftp_certificats.json");
    Child holder({"/bin/sh", "-c", "exec 3<\"$1\" && flock 3 && echo READY && exec sleep 600", "sh", lock.string()},
                 {}, true);
    ASSERT_EQ(holder.read_line(30000), "READY");
    EXPECT_EQ(h.err("client_set_ftp_tls", {{"clientId", "f:1"}, {"mode", "sans-verif"}}),
              data_file_busy_text("ftp_certificats.json"));
    holder.stop();
  }
  EXPECT_EQ(read_file(data_dir() / "clients.json"), list_before);
  EXPECT_EQ(ftp::cert_pin("f:1"), "AA:BB");

  // A pin file that cannot be read: each command that drops the pin.
  std::filesystem::rename(pins, data_dir() / "pins.kept");
  std::filesystem::create_directory(pins);
  struct Case {
    const char* command;
    Json args;
  };
  for (const auto& c : std::vector<Case>{
           {"client_set_ftp_tls", {{"clientId", "f:1"}, {"mode", "aucun"}}},
           {"client_save", {{"client", changed}, {"password", nullptr}}},
           {"client_delete", {{"clientId", "f:1"}}},
       }) {
    SCOPED_TRACE(c.command);
    EXPECT_NE(h.err(c.command, c.args), "");
    EXPECT_EQ(read_file(data_dir() / "clients.json"), list_before);
  }
  std::filesystem::remove(pins);
  std::filesystem::rename(data_dir() / "pins.kept", pins);
  EXPECT_EQ(read_file(pins), pins_before);

  // Once the file can be written again, the change drops the pin.
  h.ok("client_set_ftp_tls", {{"clientId", "f:1"}, {"mode", "sans-verif"}});
  EXPECT_EQ(ftp::cert_pin("f:1"), std::nullopt);
  EXPECT_EQ(h.ok("clients_list")[0]["ftp_tls"], "sans-verif");
}

TEST_F(ClientsTest, StartRemovesTheTemporaryFilesNoProcessHolds) {
  const auto dir = data_dir();
  std::filesystem::create_directories(dir / "panneaux");
  // A running copy's temporary file, held with a lock, and one of a copy of
  // an earlier version, which only holds it open.
  const auto locked = dir / ".tarnel-heldbylock.part";
  const auto open_only = dir / ".clients.json.0123456789ab";
  write_file(locked, "[");
  write_file(open_only, "[");
  Child lock_holder({"/bin/sh", "-c", "exec 3<\"$1\" && flock 3 && echo READY && exec sleep 600", "sh", locked.string()},
                    {}, true);
  Child open_holder({"/bin/sh", "-c", "exec 3<\"$1\" && echo READY && exec sleep 600", "sh", open_only.string()}, {},
                    true);
  ASSERT_EQ(lock_holder.read_line(30000), "READY");
  ASSERT_EQ(open_holder.read_line(30000), "READY");
  // Files that only look like the program's: the user's.
  write_file(dir / ".clients.json.notes", "mine");
  write_file(dir / "brouillon.json", "mine");
  // A panel whose creation was killed.
  const auto panel_left = dir / "panneaux" / ".tarnel-0123456789.part";
  write_file(panel_left, "{\"titre\"");

  // Saves killed at random moments until one leaves its temporary file.
  auto before = names_in(dir);
  before.insert("clients.json");
  std::set<std::string> left;
  for (int round = 0; round < 40 && left.empty(); ++round) {
    // Seen again once the copy has saved.
    std::filesystem::remove(dir / "clients.json");
    Child saver(self_argv("ClientsChild.DISABLED_SaveForever"));
    for (int k = 0; k < 6000 && !std::filesystem::exists(dir / "clients.json"); ++k) usleep(10000);
    usleep(10000 + (round * 7919) % 50000);
    ::kill(saver.pid(), SIGKILL);
    saver.stop();
    left = new_names(dir, before);
  }
  ASSERT_FALSE(left.empty()) << "no save was killed while it wrote";

  {
    Harness next_start;
    ASSERT_FALSE(app_setup(next_start.app));
  }
  auto now = names_in(dir);
  for (const auto& n : left) EXPECT_FALSE(now.count(n)) << n;
  EXPECT_FALSE(std::filesystem::exists(panel_left));
  for (const char* kept : {".tarnel-heldbylock.part", ".clients.json.0123456789ab", ".clients.json.notes",
                           "brouillon.json", "clients.json"}) {
    EXPECT_TRUE(now.count(kept)) << kept;
  }
  EXPECT_NO_THROW(load_clients());

  // Once nothing holds them, the next start takes them too, however new.
  lock_holder.stop();
  open_holder.stop();
  {
    Harness next_start;
    ASSERT_FALSE(app_setup(next_start.app));
  }
  EXPECT_FALSE(std::filesystem::exists(locked));
  EXPECT_FALSE(std::filesystem::exists(open_only));
  EXPECT_TRUE(std::filesystem::exists(dir / ".clients.json.notes"));
}

TEST_F(ClientsTest, LinkedDataFilesAreWrittenThroughAndStayLinks) {
  const auto synced = fresh_dir("synced");
  const auto dir = data_dir();
  std::filesystem::create_directories(dir);
  struct Linked {
    const char* name;
    std::filesystem::path link_text;  // absolute, and relative to the data folder
  } files[] = {
      {"clients.json", synced / "clients.json"},
      {"cles.json", std::filesystem::relative(synced / "cles.json", dir)},
  };
  for (const auto& f : files) {
    write_file(synced / f.name, "[]");
    ASSERT_EQ(::chmod((synced / f.name).c_str(), 0640), 0);
    std::filesystem::create_symlink(f.link_text, dir / f.name);
  }
  h.ok("client_save", {{"client", shared_client("l:1", "Lié")}, {"password", nullptr}});
  auto key = new_key(fresh_dir("key"), "id_ed25519");
  auto imported = h.ok("ssh_key_import", {{"path", key.string()}, {"passphrase", nullptr}});

  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(std::filesystem::is_symlink(dir / f.name));
    EXPECT_EQ(std::filesystem::read_symlink(dir / f.name), f.link_text);
    struct stat st {};
    ASSERT_EQ(::stat((synced / f.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
  EXPECT_NE(read_file(synced / "clients.json").find("\"Lié\""), std::string::npos);
  EXPECT_NE(read_file(synced / "cles.json").find(imported["fingerprint"].get<std::string>()), std::string::npos);
  EXPECT_EQ(h.ok("clients_list").size(), 1u);
  EXPECT_EQ(staged_left(synced), std::vector<std::string>{});
  EXPECT_EQ(temp_files_in(dir), std::vector<std::string>{});
}

// Run by UnreadableDataFolderFailsTheLists, without privileges.
TEST(DataSharingChild, DISABLED_ListsOfAnUnreadableFolder) {
  Harness h;
  for (const char* command : {"clients_list", "ssh_keys_list", "agents_list"}) {
    EXPECT_EQ(h.err(command), "Permission denied (os error 13)") << command;
  }
}

TEST_F(ClientsTest, UnreadableDataFolderFailsTheLists) {
  h.ok("client_save", {{"client", shared_client("u:1", "Caché")}, {"password", nullptr}});
  ASSERT_EQ(::chmod(data_dir().c_str(), 0), 0);
  auto r = run(self_argv("DataSharingChild.DISABLED_ListsOfAnUnreadableFolder", {}, true));
  ::chmod(data_dir().c_str(), 0700);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(h.ok("clients_list").size(), 1u);
}
