// Imports (SSH configuration, FileZilla, Nova property lists, own list),
// export and the import sources, from small fixtures written here.
#include "helpers.hpp"
#include "import/importers.hpp"
#include "import/passwords.hpp"
#include "import/ssh_config.hpp"
#include "platform/folders.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

// id|host|user|port|key_file
std::string brief(const Client& c) {
  return c.id + "|" + c.host + "|" + c.user + "|" + std::to_string(c.port) + "|" +
         (c.key_file ? *c.key_file : "null");
}

std::vector<std::string> briefs(const std::vector<Client>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(brief(c));
  return out;
}

const Client* by_id(const std::vector<Client>& list, const std::string& id) {
  for (const auto& c : list) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

}  // namespace

TEST(SshConfig, ReadsHostBlocksAsTheFileSays) {
  std::string home = folders::home_folder();
  struct Case {
    const char* text;
    std::vector<std::string> clients;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n\n   # another\n", {}},
      {"User early\nHost *\n  User star\nHost ?x !y\n", {}},
      {"Host web db\n  HostName 10.0.0.5\n  User deploy\n",
       {"ssh:web|10.0.0.5|deploy|22|null", "ssh:db|10.0.0.5|deploy|22|null"}},
      {"Host !bastion prod\r\n  Port 2222\r\n", {"ssh:prod|prod||2222|null"}},
      {"Host a\n Port abc\nHost b\n Port 70000\nHost c\n Port 0\nHost d\n Port +2222\nHost e\n Port=\"2200\"\n",
       {"ssh:a|a||22|null", "ssh:b|b||22|null", "ssh:c|c||0|null", "ssh:d|d||2222|null",
        "ssh:e|e||2200|null"}},
      {"Host k\n IdentityFile ~/.ssh/id_k\n IdentityFile ~/.ssh/second\n",
       {"ssh:k|k||22|" + home + "/.ssh/id_k"}},
      {"Host t\n IdentityFile ~\n", {"ssh:t|t||22|~"}},
      {"Host e\n IdentityFile=\n IdentityFile /later\n", {"ssh:e|e||22|"}},
      {"Host h\n HostName real.example # not a comment\n", {"ssh:h|real.example # not a comment||22|null"}},
      {"Host m\nMatch host x\n User nope\n", {"ssh:m|m||22|null"}},
      {"Host kept\nHost\n User still\n", {"ssh:kept|kept|still|22|null"}},
      {"Host gone\nHost=\n User lost\n", {"ssh:gone|gone||22|null"}},
      {"HOST Mixed\n  hOsTnAmE = \"q.example\"\n  USER=\"me\"\n  Port = 2022\n",
       {"ssh:Mixed|q.example|me|2022|null"}},
      {"Host a\n User one\n User two\n HostName x\n HostName y\n", {"ssh:a|y|two|22|null"}},
      {"Host dup\n User u1\nHost dup\n User u2\n", {"ssh:dup|dup|u1|22|null", "ssh:dup|dup|u2|22|null"}},
      {"Include ~/.ssh/other\nHost inc\n Include more.conf\n User i\n", {"ssh:inc|inc|i|22|null"}},
      {"Host\u00a0nbsp\n", {"ssh:nbsp|nbsp||22|null"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(briefs(parse_ssh_config(c.text)), c.clients);
  }
  auto one = parse_ssh_config("Host x\n");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].group, "Configuration SSH");
  EXPECT_EQ(one[0].protocol, "sftp");
  EXPECT_EQ(one[0].source, "ssh");
  EXPECT_EQ(one[0].name, "x");
}

TEST_F(ClientsTest, UserSshConfigIsReadAfreshAndLookedUp) {
  auto cfg = std::filesystem::path(folders::home_folder()) / ".ssh" / "config";
  std::filesystem::remove(cfg);
  EXPECT_TRUE(ssh_config_clients().empty());
  write_file(cfg, "Host alias\n  HostName real.example\n  User me\n  Port 2200\n  IdentityFile ~/.ssh/k\n");
  auto hit = ssh_config_lookup("real.example");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->name, "alias");
  EXPECT_EQ(ssh_config_lookup("alias")->port, 2200);
  EXPECT_FALSE(ssh_config_lookup("other"));
  write_file(cfg, "Host \xff\n");
  EXPECT_TRUE(ssh_config_clients().empty());
  std::filesystem::remove(cfg);
}

TEST_F(ClientsTest, ImportsAnSshConfigFile) {
  auto dir = fresh_dir("sshimport");
  write_file(dir / "config", "Include other\nHost *\n User all\nHost web\n HostName w.example\n");
  auto r = h.ok("import_file", {{"path", (dir / "config").string()}});
  EXPECT_EQ(r["imported"], 1);
  ASSERT_EQ(r["clients"].size(), 1u);
  EXPECT_EQ(r["clients"][0]["id"], "ssh:web");
  EXPECT_EQ(r["clients"][0]["host"], "w.example");
  EXPECT_EQ(r["clients"][0]["user"], "");
}

TEST_F(ClientsTest, FileZillaSitesPasswordsGoToTheKeyring) {
  auto dir = fresh_dir("fz");
  auto local = fresh_dir("fz-local");
  std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<FileZilla3 version="3.63">
  <Servers>
    <Server><Host>top.example</Host><Port>2121</Port><Protocol>0</Protocol><User>u</User>
      <Pass encoding="base64">cGFzcyB3b3Jk</Pass><Name>Top</Name>
      <RemoteDir>1 0 4 home 4 user</RemoteDir><LocalDir>)" + local.string() + R"(</LocalDir></Server>
    <Folder expanded="1">B
      <Folder>A
        <Server><Host>s.example</Host><Port>abc</Port><Protocol>1</Protocol><Keyfile>/k/id</Keyfile>
          <Name>Deep</Name><Pass encoding="base64">bad!</Pass><RemoteDir>1 0 6 my dir</RemoteDir>
          <LocalDir>/does/not/exist</LocalDir></Server>
      </Folder>
      <Server><Host> tls.example </Host><Protocol>4</Protocol><Pass>cGxhaW4=</Pass><Port>0</Port></Server>
    </Folder>
    <Server><Host>clear.example</Host><Protocol>6</Protocol><Name>Clear</Name>
      <RemoteDir>x 0 4 home</RemoteDir><Pass encoding="base64"> w6lsw6h2ZQ== </Pass></Server>
    <Server><Host>skip.example</Host><Protocol>3</Protocol></Server>
    <Server><Protocol>1</Protocol><Name>nohost</Name></Server>
    <Server><Host>empty.example</Host><Protocol></Protocol><Pass encoding="base64">YQ</Pass></Server>
  </Servers>
</FileZilla3>)";
  write_file(dir / "sitemanager.xml", xml);
  auto parsed = parse_import_file((dir / "sitemanager.xml").string());
  EXPECT_EQ(briefs(parsed.clients),
            (std::vector<std::string>{"filezilla:/Top|top.example|u|2121|null",
                                      "filezilla:B / A/Deep|s.example||22|/k/id",
                                      "filezilla:B/tls.example|tls.example||0|null",
                                      "filezilla:/Clear|clear.example||21|null",
                                      "filezilla:/empty.example|empty.example||21|null"}));
  const auto& cl = parsed.clients;
  EXPECT_EQ(cl[0].path, "/home/user");
  EXPECT_EQ(cl[0].local_path, local.string());
  EXPECT_EQ(cl[0].protocol, "ftp");
  EXPECT_EQ(cl[1].group, "B / A");
  EXPECT_EQ(cl[1].protocol, "sftp");
  EXPECT_EQ(cl[1].path, "/my dir");
  EXPECT_EQ(cl[1].local_path, "");
  EXPECT_EQ(cl[2].ftp_tls, "verifie");
  EXPECT_EQ(cl[2].group, "B");
  EXPECT_EQ(cl[3].ftp_tls, "aucun");
  EXPECT_EQ(cl[3].path, "");
  EXPECT_EQ(cl[4].protocol, "ftp");
  EXPECT_EQ(cl[4].source, "filezilla");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(parsed.passwords, (std::vector<P>{{"filezilla:/Top", "pass word"}, {"filezilla:/Clear", "élève"}}));

  set_client_password("filezilla:/Top", "older");
  auto r = h.ok("import_file", {{"path", (dir / "sitemanager.xml").string()}});
  EXPECT_EQ(r["imported"], 5);
  EXPECT_EQ(r["clients"].size(), 5u);
  EXPECT_EQ(keyring_lookup("tarnel", "filezilla:/Top"), std::string("pass word"));
  EXPECT_EQ(keyring_lookup("tarnel", "filezilla:/Clear"), std::string("élève"));
  EXPECT_EQ(keyring_lookup("tarnel", "filezilla:B / A/Deep"), std::nullopt);
  EXPECT_FALSE(any_file_contains(data_dir(), "pass word"));
  EXPECT_FALSE(any_file_contains(data_dir(), "cGFzcyB3b3Jk"));

  // A second import replaces the same ids and keeps what the file lacks.
  h.ok("client_set_ftp_tls", {{"clientId", "filezilla:/empty.example"}, {"mode", "sans-verif"}});
  auto deep = *find_client("filezilla:B / A/Deep");
  deep.local_path = local.string();
  save_client(deep, std::nullopt);
  r = h.ok("import_file", {{"path", (dir / "sitemanager.xml").string()}});
  EXPECT_EQ(r["imported"], 5);
  auto list = load_clients();
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(by_id(list, "filezilla:B / A/Deep")->local_path, local.string());
  EXPECT_EQ(by_id(list, "filezilla:/empty.example")->ftp_tls, "sans-verif");
}

TEST_F(ClientsTest, FileZillaFaults) {
  auto dir = fresh_dir("fzbad");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"<FileZilla3><Servers><Server></FileZilla3>", "FileZilla : XML illisible ("},
      {"<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e \"boom\">]><FileZilla3><Servers><Server>"
       "<Host>&e;</Host></Server></Servers></FileZilla3>",
       "FileZilla : XML illisible (déclaration de type de document refusée)"},
      {"<FileZilla3><Settings/></FileZilla3>", "Aucun client trouvé dans ce fichier."},
      {"<FileZilla3><Servers><Server><Host>h</Host><Protocol>3</Protocol></Server></Servers></FileZilla3>",
       "Aucun client trouvé dans ce fichier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(dir / "f.xml", c.text);
    auto e = h.err("import_file", {{"path", (dir / "f.xml").string()}});
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "clients.json"));
}

TEST(FileZilla, RemoteDirConversion) {
  const std::pair<const char*, const char*> cases[] = {
      {"1 0 4 home 4 user", "/home/user"}, {"1 0 6 my dir", "/my dir"}, {"x 0 4 home", ""},
      {"", ""}, {"1 0", "/"}, {"1 0 2 éé 3 abcdef", "/éé/abc"}, {"1  0 4 home", "/"},
      {"+1 0 3 a b", "/a b"}, {"1 0 10 short", "/short"}, {"99999999999999999999 0 1 a", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(filezilla_path(in), out) << in;
}

namespace {

// Writes a keyed archive of Nova servers and projects (binary property list
// made by python's plistlib) with bookmarks built from their published layout.
void write_nova(const std::filesystem::path& out, const std::string& folder) {
  static const char* script = R"PY(
import plistlib, struct, sys
out, folder = sys.argv[1], sys.argv[2]
objs = ["$null"]
def add(o):
    objs.append(o)
    return plistlib.UID(len(objs) - 1)
def fourcc(s): return struct.unpack(">I", s.encode())[0]
def bookmark(path):
    parts = [p for p in path.split("/") if p]
    body = bytearray(4)
    offs = []
    for p in parts:
        b = p.encode()
        offs.append(len(body))
        body += struct.pack("<II", len(b), 0x0101) + b
        while len(body) % 4: body += b"\0"
    item = len(body)
    body += struct.pack("<II", 4 * len(offs), 0x0601) + b"".join(struct.pack("<I", o) for o in offs)
    toc1 = len(body)
    body += struct.pack("<IIIII", 0, 0xfffffffe, 1, 0, 1) + struct.pack("<III", 0x1005, item, 0)
    toc2 = len(body)
    body += struct.pack("<IIIII", 0, 0xfffffffe, 2, 0, 2)
    body += struct.pack("<III", 0x2002, item, 0) + struct.pack("<III", 0x1004, item, 0)
    struct.pack_into("<I", body, toc1 + 12, toc2)
    struct.pack_into("<I", body, 0, toc1)
    return b"book" + struct.pack("<III", 0, 0x10040000, 48) + bytes(32) + bytes(body)
srv = add({"$classname": "NovaServer", "$classes": ["NovaServer", "NSObject"]})
prj = add({"$classname": "NovaProjectLocalItem", "$classes": ["NovaProjectLocalItem", "NSObject"]})
grpc = add({"$classname": "NovaGroup", "$classes": ["NovaGroup", "NSObject"]})
other = add({"$classname": "Something"})
grp = add({"$class": grpc, "name": add("Prod")})
add({"$class": srv, "identifier": add("id-1"), "name": add("Web"), "parent": grp,
     "protocol": fourcc("SFTP"), "port": 2222, "address": add("web.example"),
     "username": "deploy", "remotePath": add("/var/www")})
add({"$class": srv, "name": "Files", "protocol": add(fourcc("FTP ")), "address": "ftp.example"})
add({"$class": srv, "identifier": "id-3", "name": "Skipped", "protocol": fourcc("FTPS"), "address": "x"})
add({"$class": srv, "identifier": "id-4", "name": "$null", "protocol": fourcc("SFTP"), "port": 65536 + 2200,
     "address": "wrap.example", "parent": plistlib.UID(999)})
add({"$class": srv, "identifier": "id-5", "name": "Neg", "protocol": fourcc("SFTP"), "port": -5, "address": "n"})
add({"$class": other, "identifier": "id-6", "protocol": fourcc("SFTP")})
add({"$class": prj, "projectName": add("Site"), "bookmarkData": bookmark(folder), "parent": grp})
add({"$class": prj, "projectName": "", "bookmarkData": bookmark(folder + "/sub")})
add({"$class": prj, "projectName": "Gone", "bookmarkData": bookmark(folder + "/missing")})
add({"$class": prj, "projectName": "Bad", "bookmarkData": b"book-too-short"})
data = {"$archiver": "NSKeyedArchiver", "$version": 100000, "$top": {"root": plistlib.UID(1)}, "$objects": objs}
open(out, "wb").write(plistlib.dumps(data, fmt=plistlib.FMT_BINARY))
)PY";
  std::filesystem::create_directories(out.parent_path());
  auto r = run({"python3", "-c", script, out.string(), folder});
  ASSERT_EQ(r.status, 0) << r.out;
}

}  // namespace

TEST_F(ClientsTest, NovaServersAndProjects) {
  auto dir = fresh_dir("nova");
  auto folder = fresh_dir("nova-site");
  std::filesystem::create_directories(folder / "sub");
  write_nova(dir / "Servers.plist", folder.string());
  auto parsed = parse_import_file((dir / "Servers.plist").string());
  EXPECT_EQ(briefs(parsed.clients),
            (std::vector<std::string>{"id-1|web.example|deploy|2222|null", "|ftp.example||21|null",
                                      "id-4|wrap.example||2200|null", "id-5|n||22|null",
                                      "dossier:" + folder.string() + "|||0|null",
                                      "dossier:" + (folder / "sub").string() + "|||0|null"}));
  const auto& c = parsed.clients;
  EXPECT_EQ(c[0].group, "Prod");
  EXPECT_EQ(c[0].name, "Web");
  EXPECT_EQ(c[0].path, "/var/www");
  EXPECT_EQ(c[0].protocol, "sftp");
  EXPECT_EQ(c[0].source, "nova");
  EXPECT_EQ(c[1].protocol, "ftp");
  EXPECT_EQ(c[2].name, "");
  EXPECT_EQ(c[2].group, "");
  EXPECT_EQ(c[4].name, "Site");
  EXPECT_EQ(c[4].group, "Prod");
  EXPECT_EQ(c[4].local_path, folder.string());
  EXPECT_EQ(c[4].protocol, "");
  EXPECT_EQ(c[5].name, "sub");
  EXPECT_TRUE(parsed.passwords.empty());
  EXPECT_EQ(h.ok("import_file", {{"path", (dir / "Servers.plist").string()}})["imported"], 6);
}

TEST_F(ClientsTest, NovaXmlPropertyListAndFaults) {
  auto dir = fresh_dir("novaxml");
  write_file(dir / "x.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>$objects</key><array>
  <string>$null</string>
  <dict><key>$class</key><dict><key>CF$UID</key><integer>2</integer></dict>
        <key>identifier</key><string>x-1</string><key>name</key><string>Xml</string>
        <key>protocol</key><integer>1179930656</integer><key>address</key><string>xml.example</string></dict>
  <dict><key>$classname</key><string>NovaServer</string></dict>
</array></dict></plist>)");
  auto r = h.ok("import_file", {{"path", (dir / "x.plist").string()}});
  EXPECT_EQ(r["clients"][0]["id"], "x-1");
  EXPECT_EQ(r["clients"][0]["port"], 21);

  struct Case {
    std::string data;
    const char* error;
  };
  const Case cases[] = {
      {"bplist00 broken", "Liste de propriétés illisible"},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", "Format Nova inattendu"},
      {"<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>$objects</key><array><string>a</string></array></dict></plist>",
       "Aucun client trouvé dans ce fichier."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    write_file(dir / "bad.plist", c.data);
    EXPECT_EQ(h.err("import_file", {{"path", (dir / "bad.plist").string()}}), c.error);
  }
}

TEST_F(ClientsTest, DetectionOrderAndOwnListFaults) {
  auto dir = fresh_dir("detect");
  struct Case {
    std::string data;
    const char* error;  // nullptr: imports
  };
  const Case cases[] = {
      {"[]", "Aucun client trouvé dans ce fichier."},
      {" \n\t[{\"id\": \"a\"}]", "Liste Tarnel illisible : champ « name » manquant à la ligne 2, colonne 3"},
      {"\xEF\xBB\xBF[{\"id\":\"a\",\"name\":\"b\",\"port\":1}]",
       "Format non reconnu : liste Tarnel, Nova, FileZilla ou configuration SSH attendus."},
      {"[ <FileZilla3>", "Liste Tarnel illisible : valeur JSON attendue à la ligne 1, colonne 3"},
      {"Host x <FileZilla3", "FileZilla : XML illisible ("},
      {"", "Format non reconnu : liste Tarnel, Nova, FileZilla ou configuration SSH attendus."},
      {"plain words\n", "Format non reconnu : liste Tarnel, Nova, FileZilla ou configuration SSH attendus."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    write_file(dir / "f", c.data);
    auto e = h.err("import_file", {{"path", (dir / "f").string()}});
    EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
  }
  auto missing = (dir / "missing").string();
  EXPECT_EQ(h.err("import_file", {{"path", missing}}), "No such file or directory (os error 2)");
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "clients.json"));
}

TEST_F(ClientsTest, ExportThenImportGivesTheSameList) {
  auto dir = fresh_dir("export");
  auto out = (dir / "clients-tarnel.json").string();
  // No list: "[]", which imports as nothing.
  EXPECT_EQ(h.ok("clients_export", {{"path", out}}), 0);
  EXPECT_EQ(read_file(out), "[]");
  EXPECT_EQ(h.err("import_file", {{"path", out}}), "Aucun client trouvé dans ce fichier.");

  h.ok("client_save", {{"client", {{"id", ""}, {"name", "Local"}, {"port", 0}, {"local_path", "/srv"}}}});
  h.ok("client_save", {{"client", {{"id", "x"}, {"name", "Ftp"}, {"port", 0}, {"protocol", "ftp"},
                                   {"host", "f"}, {"key_file", "trousseau:1"}}},
                       {"password", "Export-Secret-7"}});
  auto before = h.ok("clients_list");
  write_file(out, "old content that is much longer than the export would be ............");
  EXPECT_EQ(h.ok("clients_export", {{"path", out}}), 2);
  EXPECT_EQ(read_file(out), read_file(data_dir() / "clients.json"));
  EXPECT_EQ(read_file(out).find("Export-Secret-7"), std::string::npos);
  auto r = h.ok("import_file", {{"path", out}});
  EXPECT_EQ(r["imported"], 2);
  EXPECT_EQ(r["clients"], before);
  EXPECT_EQ(h.ok("clients_list"), before);
  EXPECT_NE(h.err("clients_export", {{"path", (dir / "no" / "such" / "dir").string()}}).find("os error"),
            std::string::npos);
}

TEST_F(ClientsTest, ImportSourcesListsFilesThatHoldClients) {
  auto home = std::filesystem::path(folders::home_folder());
  std::error_code ec;
  std::filesystem::remove_all(home / ".ssh", ec);
  std::filesystem::remove_all(home / ".config" / "filezilla", ec);
  EXPECT_EQ(h.ok("import_sources"), Json::array());
  write_file(home / ".ssh" / "config", "Host *\n User x\nHost !neg\n");
  std::filesystem::create_directories(home / ".config" / "filezilla" / "sitemanager.xml");
  EXPECT_EQ(h.ok("import_sources"), Json::array());
  std::filesystem::remove_all(home / ".config" / "filezilla" / "sitemanager.xml");
  write_file(home / ".config" / "filezilla" / "sitemanager.xml",
             "<FileZilla3><Servers><Server><Host>h</Host><Pass encoding=\"base64\">c2VjcmV0LXNvdXJjZQ==</Pass>"
             "</Server><Server><Host>g</Host></Server></Servers></FileZilla3>");
  write_file(home / ".ssh" / "config", "Host a b\n");
  auto nova = home / "Library/Application Support/Nova";
  write_nova(nova / "Projects.plist", fresh_dir("nova-src").string());
  auto srcs = h.ok("import_sources");
  ASSERT_EQ(srcs.size(), 3u);
  EXPECT_EQ(srcs[0]["label"], "Nova · projets locaux");
  EXPECT_EQ(srcs[0]["count"], 5);
  EXPECT_EQ(srcs[1], Json({{"label", "FileZilla"},
                           {"path", (home / ".config/filezilla/sitemanager.xml").string()},
                           {"count", 2}}));
  EXPECT_EQ(srcs[2]["label"], "Configuration SSH (~/.ssh/config)");
  EXPECT_EQ(srcs[2]["count"], 2);
  // Nothing was stored.
  EXPECT_EQ(keyring_lookup("tarnel", "filezilla:/h"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "clients.json"));
  write_file(home / ".config" / "filezilla" / "sitemanager.xml", "<FileZilla3><Servers>");
  EXPECT_EQ(h.ok("import_sources").size(), 2u);
  std::filesystem::remove_all(home / "Library", ec);
  std::filesystem::remove_all(home / ".ssh", ec);
  std::filesystem::remove_all(home / ".config" / "filezilla", ec);
}
