// The tools that change and search a client's files, driven by the official
// MCP SDK over a real SFTP connection to OpenSSH's sshd (rg on the server's
// PATH, or a PATH without it), with the "qvl-changed" events the page gets.
#include <gtest/gtest.h>

#include "sdk_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// The answer of modifier when "ancien" occurs more than once and "tous" is not the JSON boolean
// true; the count it quotes is 3, the occurrences of "x" in the "x x x" files of the table.
const std::string kTwice = "Passage présent 3 fois : en donner plus de contexte, ou « tous » = vrai.";
// Matching is byte-exact: the table gets this answer for an LF passage against CR LF content and
// for a passage that differs only in letter case.
const std::string kNotFound = "Passage introuvable : il doit correspondre exactement (espaces et retours compris).";
// What supprimer answers for each spelling of the client's folder in the second test: no chemin,
// ".", "", "sub/..", the absolute root, and the root with a trailing slash.
const std::string kSelf = "Refusé : supprimer le dossier du client lui-même.";
// Used by renommer when the target exists, when "vers" is absent, and when source and target are
// the same path.
const std::string kTaken = "Un élément porte déjà ce nom.";
// Added as one more line after the hits once 300 are shown; the n300 case gets it and the n299
// case does not.
const std::string kNotice = "… (300 résultats affichés au maximum : affiner le motif ou le chemin)";

class Change : public Sdk {
 protected:
  // The "qvl-changed" paths delivered so far; every one names this
  // connection's back end.
  std::vector<std::string> changed() { return changed_paths(h, "sftp:" + std::to_string(conn)); }
  // Runs the calls and then one more that succeeds (a folder "fin"), whose
  // event, the last of the batch, tells that every earlier one has come.
  std::vector<Json> calls_then_mark(Json list) {
    // The mark has to succeed, because failed calls give no event, and it goes last so that its
    // event comes after those of the list.
    list.push_back(tool("creer_dossier", Json{{"chemin", "fin"}}));
    // The first returned line is the handshake, so the answers of `list` sit at indices 1 to n and
    // the mark's answer is at n+1.
    auto got = calls(list);
    // A failed wait is only an EXPECT, so the answers are still returned and the caller's checks
    // still run.
    EXPECT_TRUE(pump_until([&] {
      auto c = changed();
      return !c.empty() && c.back() == root + "/fin";
    }));
    return got;
  }
  // Event paths are absolute: "one.txt" becomes root + "/one.txt".
  std::string abs(const std::string& rel) const { return root + "/" + rel; }
};

// One modifier call: the file's starting content, its arguments, whether an error is expected, the
// exact answer, and the content expected afterwards, which is unchanged on error.
struct ModCase {
  const char* file;
  std::string before;
  Json args;  // chemin added from `file`
  bool error;
  std::string answer;
  std::string after;
};

// Every case runs in one batch. Events are expected only for the successes, in table order, and
// then the mark.
TEST_F(Change, ModifierTable) {
  const std::string mod1 = " modifié (1 remplacement).";
  // "tous" counts only as boolean true: false, "true" and 1 all behave as if it were absent.
  // Occurrences are counted without overlap from the left, so "aa" in "aaaa" gives 2 ("bb") and in
  // "aaa" gives 1 ("ba"). In the Latin-1 file, a UTF-8 é in "nouveau" is stored as the byte \xe9,
  // and "€", which has no Latin-1 byte, is refused. Replacing "same" by itself still counts as a
  // modification and gives an event. A non-string "nouveau" is reported as missing.
  std::vector<ModCase> cases = {
      {"one.txt", "a X b", {{"ancien", "X"}, {"nouveau", "Y"}}, false, "one.txt" + mod1, "a Y b"},
      {"all.txt", "x x x", {{"ancien", "x"}, {"nouveau", "y"}, {"tous", true}}, false,
       "all.txt modifié (3 remplacements).", "y y y"},
      {"absent.txt", "x x x", {{"ancien", "x"}, {"nouveau", "y"}}, true, kTwice, "x x x"},
      {"false.txt", "x x x", {{"ancien", "x"}, {"nouveau", "y"}, {"tous", false}}, true, kTwice, "x x x"},
      {"string.txt", "x x x", {{"ancien", "x"}, {"nouveau", "y"}, {"tous", "true"}}, true, kTwice, "x x x"},
      {"number.txt", "x x x", {{"ancien", "x"}, {"nouveau", "y"}, {"tous", 1}}, true, kTwice, "x x x"},
      {"a4.txt", "aaaa", {{"ancien", "aa"}, {"nouveau", "b"}, {"tous", true}}, false,
       "a4.txt modifié (2 remplacements).", "bb"},
      {"a4b.txt", "aaaa", {{"ancien", "aa"}, {"nouveau", "b"}}, true,
       "Passage présent 2 fois : en donner plus de contexte, ou « tous » = vrai.", "aaaa"},
      {"a3.txt", "aaa", {{"ancien", "aa"}, {"nouveau", "b"}}, false, "a3.txt" + mod1, "ba"},
      {"cut.txt", "keep DEL this", {{"ancien", "DEL "}, {"nouveau", ""}}, false, "cut.txt" + mod1, "keep this"},
      {"same.txt", "same", {{"ancien", "same"}, {"nouveau", "same"}}, false, "same.txt" + mod1, "same"},
      {"crlf.txt", "l1\r\nl2\r\n", {{"ancien", "l1\nl2"}, {"nouveau", "z"}}, true, kNotFound, "l1\r\nl2\r\n"},
      {"case.txt", "Abc", {{"ancien", "abc"}, {"nouveau", "z"}}, true, kNotFound, "Abc"},
      {"latin.txt", "caf\xe9 x", {{"ancien", "x"}, {"nouveau", "\xc3\xa9 y"}}, false, "latin.txt" + mod1,
       "caf\xe9 \xe9 y"},
      {"euro.txt", "caf\xe9 x", {{"ancien", "x"}, {"nouveau", "€"}}, true, "« € » n'existe pas en Latin-1.",
       "caf\xe9 x"},
      {"empty.txt", "abc", {{"ancien", ""}, {"nouveau", "z"}}, true, "« ancien » est vide.", "abc"},
      {"nonew.txt", "abc", {{"ancien", "a"}, {"nouveau", 5}}, true, "Paramètre « nouveau » manquant", "abc"},
      {"noold.txt", "abc", {{"nouveau", "z"}}, true, "Paramètre « ancien » manquant", "abc"},
  };
  Json list = Json::array();
  for (auto& c : cases) {
    // Every file is written directly before any call runs; the loop sets chemin from `file`, so
    // the args in the table leave it out.
    write_file(at(c.file), c.before);
    Json a = c.args;
    a["chemin"] = c.file;
    list.push_back(tool("modifier", a));
  }
  // "../x.txt" is resolved against the root, and the refusal quotes the resulting absolute path
  // rather than the argument as given.
  const auto outside = d.root().parent_path().string() + "/x.txt";
  list.push_back(tool("modifier", Json{{"chemin", "../x.txt"}, {"ancien", "a"}, {"nouveau", "b"}}));
  // nowhere.txt does not exist. Its answer text comes from the server, so only isError is checked
  // below.
  list.push_back(tool("modifier", Json{{"chemin", "nowhere.txt"}, {"ancien", "a"}, {"nouveau", "b"}}));
  auto got = calls_then_mark(list);
  // The handshake, one line per case, the two extra calls and the mark: cases.size() + 4.
  ASSERT_EQ(got.size(), cases.size() + 4);
  std::vector<std::string> expected_events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // i + 1 skips the handshake line.
    EXPECT_EQ(got[i + 1], text_of(c.error, c.answer)) << c.file;
    EXPECT_EQ(read_file(at(c.file)), c.after) << c.file;
    // Failed modifications must add no event, so only successes are expected.
    if (!c.error) expected_events.push_back(abs(c.file));
  }
  EXPECT_EQ(got[cases.size() + 1],
            text_of(true, "Refusé : " + outside + " est hors du dossier du client (" + root + ")."));
  // Index cases.size() + 2 is the call on nowhere.txt.
  EXPECT_TRUE(got[cases.size() + 2]["value"]["isError"].get<bool>());
  expected_events.push_back(abs("fin"));
  // The whole sequence must match, so a stray event from a refused call, or a repeated one, fails
  // here.
  EXPECT_EQ(changed(), expected_events);
}

// ecrire overwrites, creer_dossier creates, renommer gives two events (source, then target), and
// supprimer removes a whole tree with one event for its top.
TEST_F(Change, WritingCreatingRenamingDeleting) {
  // latin.txt starts as Latin-1 text, bin.dat holds a NUL, and big.txt is one byte over
  // kEditorLimit. ecrire overwrites all three, but only latin.txt gets its new content converted
  // to Latin-1.
  write_file(at("latin.txt"), "vieux \xe9");
  std::string binary(100, 'a');
  binary[10] = '\0';
  write_file(at("bin.dat"), binary);
  write_file(at("big.txt"), std::string(kEditorLimit + 1, 'b'));
  sfs::create_directories(at("a"));
  sfs::create_directories(at("b"));
  sfs::create_directories(at("tree/deep/er"));
  sfs::create_directories(at("sub"));
  write_file(at("a/x"), "moved");
  write_file(at("a/taken"), "t");
  write_file(at("tree/deep/er/f"), "f");
  write_file(at("tree/g"), "g");
  // `events` are relative paths, made absolute with abs() when checked.
  struct Case {
    const char* tool;
    Json args;
    bool error;
    std::string answer;
    std::vector<std::string> events;
  };
  // renommer without "vers", or onto itself, answers kTaken. Deleting "tree" removes its nested
  // folders and files but gives only the one event for "tree".
  std::vector<Case> cases = {
      {"ecrire", {{"chemin", "new.txt"}, {"contenu", "é\n"}}, false, "new.txt écrit.", {"new.txt"}},
      {"ecrire", {{"chemin", "latin.txt"}, {"contenu", "neuf \xc3\xa9"}}, false, "latin.txt écrit.", {"latin.txt"}},
      {"ecrire", {{"chemin", "bin.dat"}, {"contenu", "é"}}, false, "bin.dat écrit.", {"bin.dat"}},
      {"ecrire", {{"chemin", "big.txt"}, {"contenu", "é"}}, false, "big.txt écrit.", {"big.txt"}},
      {"ecrire", {{"chemin", "latin.txt"}}, true, "Paramètre « contenu » manquant", {}},
      {"creer_dossier", {{"chemin", "made"}}, false, "Dossier made créé.", {"made"}},
      {"renommer", {{"de", "a/x"}, {"vers", "b/y"}}, false, "a/x → b/y", {"a/x", "b/y"}},
      {"renommer", {{"de", "b/y"}, {"vers", "a/taken"}}, true, kTaken, {}},
      {"renommer", {{"de", "b/y"}}, true, kTaken, {}},
      {"renommer", {{"de", "b/y"}, {"vers", "b/y"}}, true, kTaken, {}},
      {"supprimer", Json::object(), true, kSelf, {}},
      {"supprimer", {{"chemin", "."}}, true, kSelf, {}},
      {"supprimer", {{"chemin", ""}}, true, kSelf, {}},
      {"supprimer", {{"chemin", "sub/.."}}, true, kSelf, {}},
      {"supprimer", {{"chemin", root}}, true, kSelf, {}},
      {"supprimer", {{"chemin", root + "/"}}, true, kSelf, {}},
      {"supprimer", {{"chemin", "tree"}}, false, "tree supprimé.", {"tree"}},
      {"supprimer", {{"chemin", "latin.txt"}}, false, "latin.txt supprimé.", {"latin.txt"}},
  };
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(tool(c.tool, c.args));
  // Failures of the server come back as its text, with no event.
  list.push_back(tool("creer_dossier", Json{{"chemin", "made"}}));
  // "p" does not exist, so this call and the ecrire of p/q.txt both fail; the final check shows
  // that "p" was not created along the way.
  list.push_back(tool("creer_dossier", Json{{"chemin", "p/q"}}));
  list.push_back(tool("ecrire", Json{{"chemin", "p/q.txt"}, {"contenu", "x"}}));
  list.push_back(tool("supprimer", Json{{"chemin", "gone"}}));
  list.push_back(tool("renommer", Json{{"de", "gone"}, {"vers", "b/z"}}));
  // /etc is the only extra call whose text is checked exactly, since it is refused before the
  // server is asked.
  list.push_back(tool("supprimer", Json{{"chemin", "/etc"}}));

  // What ecrire wrote, checked before the deletions of the batch: a second
  // batch deletes latin.txt, so read it between the two.
  auto first = calls(Json::array({list[0], list[1], list[2], list[3]}));
  // The handshake plus the four ecrire answers.
  ASSERT_EQ(first.size(), 5u);
  EXPECT_EQ(read_file(at("new.txt")), "é\n");
  EXPECT_EQ(read_file(at("latin.txt")), "neuf \xe9");
  EXPECT_EQ(read_file(at("bin.dat")), "é");
  EXPECT_EQ(read_file(at("big.txt")), "é");
  Json rest = Json::array();
  // The rest of the table from case 4 onward, then the six extra calls.
  for (std::size_t i = 4; i < list.size(); ++i) rest.push_back(list[i]);
  auto got = calls_then_mark(rest);
  // The calls of `rest`, plus the handshake and the mark.
  ASSERT_EQ(got.size(), list.size() - 4 + 2);

  std::vector<std::string> expected_events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Cases 0 to 3 were answered in the first batch at i + 1; later case i sits at i - 4 + 1 in
    // `got`.
    const Json& answer = i < 4 ? first[i + 1] : got[i - 4 + 1];
    EXPECT_EQ(answer, text_of(c.error, c.answer)) << c.tool << " " << c.args.dump();
    for (const auto& e : c.events) expected_events.push_back(abs(e));
  }
  for (std::size_t i = cases.size(); i < list.size(); ++i) {
    // These are the six failures of the server, whose texts vary, so only isError is checked.
    EXPECT_TRUE(got[i - 4 + 1]["value"]["isError"].get<bool>()) << list[i].dump();
  }
  // `rest` holds list.size() - 4 calls and `got` starts with the handshake, so this index is the
  // last extra call, /etc.
  EXPECT_EQ(got[list.size() - 4], text_of(true, "Refusé : /etc est hors du dossier du client (" + root + ")."));
  expected_events.push_back(abs("fin"));
  // changed() gathers every event delivered so far, so the events of the first batch come first in
  // this list.
  EXPECT_EQ(changed(), expected_events);
  EXPECT_TRUE(sfs::is_directory(at("made")));
  EXPECT_EQ(read_file(at("b/y")), "moved");
  EXPECT_FALSE(sfs::exists(at("a/x")));
  // The refused rename onto a/taken left its content alone.
  EXPECT_EQ(read_file(at("a/taken")), "t");
  EXPECT_FALSE(sfs::exists(at("tree")));
  EXPECT_FALSE(sfs::exists(at("p")));
  // The refused "sub/.." deletion left sub in place.
  EXPECT_TRUE(sfs::is_directory(at("sub")));
}

// A tree for the searches: literal and expression motifs, 299 and 300 hits,
// a long line, CR LF ends, a name with ":", letter case, hostile motifs.
void write_search_tree(const sfs::path& r) {
  // The folder "it's" puts a quote in the path itself, so the chemin as well as the motif must
  // reach the search intact.
  for (const char* dir : {"src", "n299", "n300", "long", "crlf", "colon", "case", "q", "it's"}) {
    sfs::create_directories(r / dir);
  }
  write_file(r / "src/app.c", "int abc;\nint a.c;\n");
  std::string lines;
  // n299 gets 299 hits and no notice; n300 gets all 300 lines plus kNotice.
  for (int i = 1; i <= 299; ++i) lines += "hit " + std::to_string(i) + "\n";
  write_file(r / "n299/f.txt", lines);
  write_file(r / "n300/f.txt", lines + "hit 300\n");
  // A 400-character line: the answer keeps "zz" and 298 "y", its first 300 characters.
  write_file(r / "long/l.txt", "zz" + std::string(398, 'y') + "\n");
  // The answer for "two" has no trailing CR.
  write_file(r / "crlf/c.txt", "one\r\ntwo\r\n");
  // In both search programs, the file whose name holds ":" never appears; only ok.txt does.
  write_file(r / "colon/x:y.txt", "needle\n");
  write_file(r / "colon/ok.txt", "needle\n");
  // With rg, the lowercase motif matches both lines and "Hello" only the first; with grep, each
  // matches only its own case.
  write_file(r / "case/c.txt", "Hello\nhello\n");
  // After the searches the tests check that no "x" or "injected" file was created, and "-v" is
  // found as text rather than taken as an option.
  write_file(r / "q/q.txt", "say it's $(touch x) now\n-v flag\n");
  write_file(r / "it's/f.txt", "needle2\n");
}

// A second sshd whose sessions get a PATH with only the given programs
// (a login there stays quick and quiet).
class SearchServer : public Sdk {
 protected:
  // Runs after SearchServer::SetUp (Sdk's), since it uses `h`. It registers the session "search"
  // on the new connection, then fills the tree that the searches read.
  void start(std::initializer_list<const char*> tools) {
    bin = fresh_dir("search-bin");
    // Each listed program must exist in /usr/bin; the links are the only programs a session there
    // can find.
    for (const char* t : tools) sfs::create_symlink(sfs::path("/usr/bin") / t, bin / t);
    g = std::make_unique<Sshd>(Sshd::Options{{}, "", {"SetEnv PATH=" + bin.string()}});
    // The id of the connection to the second server, which the "search" session is bound to.
    gconn = connect_key(h, "g", g->port(), g->user(), "Recherche");
    groot = g->root().string();
    add_session(h, "search", groot, "Recherche", Emplacement::Kind::Sftp, gconn);
    write_search_tree(g->root());
  }
  sfs::path bin;
  std::unique_ptr<Sshd> g;
  std::uint32_t gconn = 0;
  std::string groot;
};

// rg is not on the PATH, so chercher has to run through grep.
class GrepServer : public SearchServer {
 protected:
  void SetUp() override {
    SearchServer::SetUp();
    start({"grep", "head"});
  }
};

class RgServer : public SearchServer {
 protected:
  void SetUp() override {
    SearchServer::SetUp();
    start({"rg", "grep", "head"});
  }
};

struct SearchCase {
  Json args;
  bool error;
  std::string answer;  // for errors: the start of the text
};

// One chercher call per case, in the order of `cases`.
Json search_calls(const std::vector<SearchCase>& cases) {
  Json list = Json::array();
  for (const auto& c : cases) list.push_back(tool("chercher", c.args));
  return list;
}

void check_search(const std::vector<SearchCase>& cases, const std::vector<Json>& got) {
  // The handshake line plus one answer per case.
  ASSERT_EQ(got.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& v = got[i + 1]["value"];
    EXPECT_EQ(v["isError"], c.error) << c.args.dump() << ": " << v.dump();
    auto text = v["text"].get<std::string>();
    // rfind(prefix, 0) == 0 is a starts-with test: the end of an error text comes from the search
    // program.
    if (c.error) EXPECT_EQ(text.rfind(c.answer, 0), 0u) << c.args.dump() << ": " << text;
    else EXPECT_EQ(text, c.answer) << c.args.dump();
  }
}

// For example, numbered_hits("f", 2) gives "f:1:hit 1\nf:2:hit 2", with no trailing newline.
std::string numbered_hits(const std::string& file, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += (i > 1 ? "\n" : "") + file + ":" + std::to_string(i) + ":hit " + std::to_string(i);
  return out;
}

TEST_F(RgServer, ChercherWithRipgrep) {
  const std::string root = groot;
  // This session is bound to connection 4242, which none of this test's connections is, so its
  // calls that need the connection answer "Connexion fermée".
  add_session(h, "closed", root, "Prod", Emplacement::Kind::Sftp, 4242);
  // "regex" counts only as boolean true, so "true" as a string keeps the motif literal. A motif
  // with a newline is refused with rg's own text. Without chemin the search covers the root, as
  // the "(" case shows. An empty motif answers "Aucun résultat." without searching, and a file as
  // chemin counts as a missing folder.
  std::vector<SearchCase> cases = {
      {{{"chemin", "src"}, {"motif", "a.c"}}, false, "src/app.c:2:int a.c;"},
      {{{"chemin", "src"}, {"motif", "a.c"}, {"regex", "true"}}, false, "src/app.c:2:int a.c;"},
      {{{"chemin", "src"}, {"motif", "a.c"}, {"regex", true}}, false, "src/app.c:1:int abc;\nsrc/app.c:2:int a.c;"},
      {{{"chemin", "n299"}, {"motif", "hit"}}, false, numbered_hits("n299/f.txt", 299)},
      {{{"chemin", "n300"}, {"motif", "hit"}}, false, numbered_hits("n300/f.txt", 300) + "\n" + kNotice},
      {{{"chemin", "long"}, {"motif", "zz"}}, false, "long/l.txt:1:zz" + std::string(298, 'y')},
      {{{"chemin", "crlf"}, {"motif", "two"}}, false, "crlf/c.txt:2:two"},
      {{{"chemin", "colon"}, {"motif", "needle"}}, false, "colon/ok.txt:1:needle"},
      {{{"chemin", "case"}, {"motif", "hello"}}, false, "case/c.txt:1:Hello\ncase/c.txt:2:hello"},
      {{{"chemin", "case"}, {"motif", "Hello"}}, false, "case/c.txt:1:Hello"},
      {{{"chemin", "q"}, {"motif", "it's $(touch x)"}}, false, "q/q.txt:1:say it's $(touch x) now"},
      {{{"chemin", "q"}, {"motif", "-v"}}, false, "q/q.txt:2:-v flag"},
      {{{"chemin", "q"}, {"motif", "x\ntouch injected"}}, true, "Recherche impossible : the literal"},
      {{{"chemin", "it's"}, {"motif", "needle2"}}, false, "it's/f.txt:1:needle2"},
      {{{"chemin", "src"}, {"motif", "absent"}}, false, "Aucun résultat."},
      {{{"chemin", "src"}, {"motif", ""}}, false, "Aucun résultat."},
      {{{"chemin", "/etc"}}, true, "Refusé : /etc est hors du dossier du client (" + root + ")."},
      {{{"chemin", "src"}}, true, "Paramètre « motif » manquant"},
      {{{"motif", "("}, {"regex", true}}, true, "Recherche impossible : regex parse error"},
      {{{"chemin", "nope"}, {"motif", "x"}}, true, "Dossier introuvable ou inaccessible : nope"},
      {{{"chemin", "src/app.c"}, {"motif", "x"}}, true, "Dossier introuvable ou inaccessible : src/app.c"},
  };
  check_search(cases, calls(search_calls(cases), "search"));
  // None of the hostile motifs created a file, either in q or at the root.
  EXPECT_FALSE(sfs::exists(g->root() / "q/x"));
  EXPECT_FALSE(sfs::exists(g->root() / "x"));
  EXPECT_FALSE(sfs::exists(g->root() / "q/injected"));
  // An empty motif answers before the connection is looked up.
  auto closed = calls(Json::array({tool("chercher", Json{{"motif", ""}}), tool("chercher", Json{{"motif", "a"}})}),
                      "closed");
  ASSERT_EQ(closed.size(), 3u);
  EXPECT_EQ(closed[1], text_of(false, "Aucun résultat."));
  EXPECT_EQ(closed[2], text_of(true, "Connexion fermée"));
  // A session on an FTP connection that is not open: every tool says so.
  add_session(h, "ftp", "/pub", "Vitrine", Emplacement::Kind::Ftp, 1);
  Json ftp_calls = Json::array({tool("chercher", Json{{"motif", "a"}}),
                                tool("modifier", Json{{"chemin", "f"}, {"ancien", "a"}, {"nouveau", "b"}}),
                                tool("ecrire", Json{{"chemin", "f"}, {"contenu", "b"}}),
                                tool("creer_dossier", Json{{"chemin", "d"}}), tool("renommer", Json{{"de", "f"}}),
                                tool("supprimer", Json{{"chemin", "f"}})});
  auto ftp = calls(ftp_calls, "ftp");
  ASSERT_EQ(ftp.size(), ftp_calls.size() + 1);
  // Every tool, including a renommer call that lacks "vers", answers "Connexion fermée".
  for (std::size_t i = 1; i < ftp.size(); ++i) EXPECT_EQ(ftp[i], text_of(true, "Connexion fermée")) << i;
  // h.shell.events holds everything received in this test: neither the searches nor the refused
  // calls gave a "qvl-changed" event.
  for (const auto& [name, payload] : h.shell.events) EXPECT_NE(name, "qvl-changed");
}

TEST_F(GrepServer, ChercherWithGrep) {
  // grep matches letter case exactly, and its parse error has its own wording.
  std::vector<SearchCase> cases = {
      {{{"chemin", "case"}, {"motif", "hello"}}, false, "case/c.txt:2:hello"},
      {{{"chemin", "case"}, {"motif", "Hello"}}, false, "case/c.txt:1:Hello"},
      {{{"chemin", "src"}, {"motif", "a.c"}}, false, "src/app.c:2:int a.c;"},
      {{{"chemin", "colon"}, {"motif", "needle"}}, false, "colon/ok.txt:1:needle"},
      {{{"chemin", "q"}, {"motif", "it's $(touch x)"}}, false, "q/q.txt:1:say it's $(touch x) now"},
      {{{"chemin", "n300"}, {"motif", "hit"}}, false, numbered_hits("n300/f.txt", 300) + "\n" + kNotice},
      {{{"motif", "("}, {"regex", true}}, true, "Recherche impossible : grep: Unmatched ( or \\("},
      {{{"chemin", "src"}, {"motif", "absent"}}, false, "Aucun résultat."},
      {{{"chemin", "nope"}, {"motif", "x"}}, true, "Dossier introuvable ou inaccessible : nope"},
  };
  auto got = calls(search_calls(cases), "search");
  check_search(cases, got);
  EXPECT_FALSE(sfs::exists(g->root() / "q/x"));
}

// Another program changes the file between the read and the write: the
// asyncssh server moves its time right after the read's CLOSE.
TEST(ChangeOnAsyncSsh, ModifierConflict) {
  // This test has no Sdk fixture, so it checks for the SDK and builds its own harness and server.
  ASSERT_TRUE(sdk_present());
  AsyncSshd srv({});
  Profile prof;
  Harness h;
  auto port = serve_asyncssh_root(h, srv, "Async");
  write_file(srv.root() / "f.txt", "avant");
  // The asyncssh server changes f.txt's time right after the next CLOSE on it, which falls between
  // modifier's read and write.
  EXPECT_EQ(srv.control("bump-after-close f.txt"), "ok");
  auto work = fresh_dir("conflict");
  // A write that succeeds comes after the conflict: once its event is in,
  // any event of the conflict would have come before it.
  Json list = Json::array({tool("modifier", Json{{"chemin", "f.txt"}, {"ancien", "avant"}, {"nouveau", "après"}}),
                           tool("ecrire", Json{{"chemin", "g.txt"}, {"contenu", "g"}})});
  write_file(work / "in.json", list.dump());
  std::string out;
  // The client runs directly, not through calls(), because the port comes from
  // serve_asyncssh_root.
  EXPECT_EQ(run_command({"sh", "-c", "node " + std::string(TARNEL_SOURCE_DIR) + "/tests/mcp/sdk_client.mjs calls " +
                                         "http://127.0.0.1:" + std::to_string(port) + "/mcp tok < '" +
                                         (work / "in.json").string() + "'"},
                        &out),
            0)
      << out;
  // The answers are found as dumped JSON inside the client's raw output.
  EXPECT_NE(out.find(text_of(true, "CONFLIT").dump()), std::string::npos) << out;
  EXPECT_NE(out.find(text_of(false, "g.txt écrit.").dump()), std::string::npos) << out;
  // The conflict left the file untouched: the write never took place.
  EXPECT_EQ(read_file(srv.root() / "f.txt"), "avant");
  auto events = [&] {
    std::vector<std::string> paths;
    for (const auto& [name, payload] : h.shell.events) {
      if (name == "qvl-changed") paths.push_back(Json::parse(payload)["path"]);
    }
    return paths;
  };
  EXPECT_TRUE(pump_until([&] { return !events().empty(); }));
  // Only the later write gave an event; none came for the conflicted f.txt.
  EXPECT_EQ(events(), std::vector<std::string>{"/g.txt"});
}

}  // namespace
