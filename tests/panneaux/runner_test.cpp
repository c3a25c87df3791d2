// Commands run by panels: real programs and shells, their outputs, input,
// environment and time limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/command.hpp"
#include "lib/dispatch.hpp"
#include "panneaux/runner.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

std::string home_dir() { return getenv("HOME"); }

Json run_args(const std::string& dossier, std::vector<std::string> commande, Json env = Json::object(),
              std::optional<std::string> stdin_text = std::nullopt, std::uint64_t delai = 20) {
  return {{"dossier", dossier},
          {"commande", std::move(commande)},
          {"env", std::move(env)},
          {"stdin", stdin_text ? Json(*stdin_text) : Json(nullptr)},
          {"delaiS", delai}};
}

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

void write_file(const fs::path& p, const std::string& text, mode_t mode) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  ASSERT_EQ(chmod(p.c_str(), mode), 0);
}

// A program that prints its own name and its words.
void write_tool(const fs::path& p, const std::string& name) {
  write_file(p, "#!/bin/sh\nprintf '%s' '" + name + "'\nfor a; do printf ' [%s]' \"$a\"; done\n", 0755);
}

panneaux::Lancement lancement(const fs::path& dossier, std::vector<std::string> commande) {
  panneaux::Lancement l;
  l.dossier = dossier.string();
  l.commande = std::move(commande);
  l.delai_s = 20;
  return l;
}

std::string run_error(const panneaux::Lancement& l, const std::string& search) {
  try {
    auto r = panneaux::lancer(l, search);
    return "succeeded: " + r.dump();
  } catch (const CommandError& e) {
    return e.what();
  }
}

TEST(PanelRun, AnswersOutputsAndExitCodeInDeclaredOrder) {
  auto dir = fresh_dir("sorties");
  Harness h;
  struct Case {
    std::vector<std::string> commande;
    Json code;
    std::string sortie, erreurs;
  } cases[] = {
      {sh("echo dehors; echo dedans >&2"), 0, "dehors\n", "dedans\n"},
      {sh("printf 'x'; exit 3"), 3, "x", ""},
      {sh("printf '\\377ok\\300\\n'; printf '\\355\\240\\200' >&2"), 0, "\xEF\xBF\xBDok\xEF\xBF\xBD\n",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {sh("echo avant; kill -9 $$"), nullptr, "avant\n", ""},
      {sh("pwd"), 0, dir.string() + "\n", ""},
      {{"/bin/sh", "-c", "printf '[%s]' \"$@\"", "zero", "a b", "", "*", "$HOME", "'\""}, 0,
       "[a b][][*][$HOME]['\"]", ""},
  };
  for (const auto& c : cases) {
    auto r = h.ok("panneau_lancer", run_args(dir.string(), c.commande));
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"code", "sortie", "erreurs", "duree_ms", "delai_depasse"}));
    EXPECT_EQ(r["code"], c.code) << c.commande.back();
    EXPECT_EQ(r["sortie"], c.sortie) << c.commande.back();
    EXPECT_EQ(r["erreurs"], c.erreurs) << c.commande.back();
    EXPECT_EQ(r["delai_depasse"], false) << c.commande.back();
    EXPECT_TRUE(r["duree_ms"].is_number_unsigned());
  }
}

TEST(PanelRun, RefusalsNameWhatThePageSent) {
  auto dir = fresh_dir("refus");
  write_file(dir / "sans-entete", "echo hi\n", 0755);
  write_file(dir / "fichier", "x", 0644);
  Harness h;
  struct Case {
    std::string dossier;
    std::vector<std::string> commande;
    Json env;
    std::string error;
  } cases[] = {
      {dir.string(), {}, Json::object(), "Commande vide"},
      {"~/nope", {"true"}, Json::object(), "Dossier introuvable : ~/nope"},
      {(dir / "fichier").string(), {"true"}, Json::object(), "Dossier introuvable : " + (dir / "fichier").string()},
      {dir.string() + std::string(1, '\0') + "x", {"true"}, Json::object(), "Chemin invalide"},
      {dir.string(), {"zz-pas-de-programme"}, Json::object(), "Commande introuvable : zz-pas-de-programme"},
      {dir.string(), {""}, Json::object(), "Commande introuvable : "},
      {dir.string(), {"bin/absent"}, Json::object(), (dir / "bin/absent").string() + " : No such file or directory (os error 2)"},
      {dir.string(), {"~/absent"}, Json::object(), home_dir() + "/absent : No such file or directory (os error 2)"},
      {dir.string(), {"./sans-entete"}, Json::object(), (dir / "./sans-entete").string() + " : Exec format error (os error 8)"},
      {dir.string(), {"./fichier"}, Json::object(), (dir / "./fichier").string() + " : Permission denied (os error 13)"},
      {dir.string(), {"/bin/echo", std::string("a\0b", 3)}, Json::object(), "/bin/echo : Invalid argument (os error 22)"},
      {dir.string(), {"/bin/echo"}, Json{{"A=B", "x"}}, "/bin/echo : Invalid argument (os error 22)"},
      {dir.string(), {"/bin/echo"}, Json{{"A", std::string("x\0y", 3)}}, "/bin/echo : Invalid argument (os error 22)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.err("panneau_lancer", run_args(c.dossier, c.commande, c.env)), c.error);
  }
  // Arguments of the wrong type never reach the body.
  for (Json delai : {Json(-1), Json(1.5), Json("3")}) {
    auto args = run_args(dir.string(), {"true"});
    args["delaiS"] = delai;
    EXPECT_NE(h.err("panneau_lancer", args).find("delaiS"), std::string::npos) << delai.dump();
  }
}

TEST(PanelRun, ProgramsAreFoundInTheFolderOrTheKeptSearchPath) {
  auto dir = fresh_dir("recherche");
  auto first = dir / "premier", second = dir / "second", work = dir / "travail";
  write_tool(first / "outil", "premier");
  write_tool(second / "outil", "second");
  write_tool(second / "autre", "autre");
  write_tool(work / "bin" / "etat", "etat");
  write_file(first / "bloque", "#!/bin/sh\necho non\n", 0644);
  write_tool(second / "bloque", "second");
  fs::create_directories(first / "rep");
  write_tool(second / "rep", "second");
  auto search = first.string() + ":" + second.string();
  struct Case {
    std::vector<std::string> commande;
    std::string search;
    std::string sortie;
  } cases[] = {
      {{"outil", "a"}, search, "premier [a]"},
      {{"outil"}, second.string() + ":" + first.string(), "second"},
      {{"autre"}, search, "autre"},
      {{"rep"}, search, "second"},
      {{"outil"}, "/nulle/part:" + second.string(), "second"},
      {{"bin/etat", "x y"}, "", "etat [x y]"},
      {{(second / "outil").string()}, "", "second"},
  };
  for (const auto& c : cases) {
    auto r = panneaux::lancer(lancement(work, c.commande), c.search);
    EXPECT_EQ(r["sortie"], c.sortie) << c.commande[0] << " in " << c.search;
    EXPECT_EQ(r["code"], 0);
  }
  // The working folder is not searched, nor is a word with "/" looked up.
  EXPECT_EQ(run_error(lancement(work, {"etat"}), search), "Commande introuvable : etat");
  EXPECT_EQ(run_error(lancement(work, {"bin/outil"}), search),
            (work / "bin/outil").string() + " : No such file or directory (os error 2)");
  // An earlier file that cannot be run hides a later program.
  EXPECT_EQ(run_error(lancement(work, {"bloque"}), search),
            (first / "bloque").string() + " : Permission denied (os error 13)");
  EXPECT_EQ(run_error(lancement(work, {"outil"}), ""), "Commande introuvable : outil");
}

TEST(PanelRun, EnvironmentAdditionsAndThePathTheProcessSees) {
  auto dir = fresh_dir("environnement");
  auto bin = dir / "bin";
  write_file(bin / "montre", "#!/bin/sh\nprintf '%s|%s|%s|%s|%s' \"$PATH\" \"$OUT\" \"$GARDE\" \"$SEUL\" \"$HOME\"\n",
             0755);
  struct Case {
    std::map<std::string, std::string> env;
    std::string sortie;
  } cases[] = {
      {{}, bin.string() + "||||" + home_dir()},
      {{{"OUT", "~/x"}, {"GARDE", "~x"}, {"SEUL", "~"}},
       bin.string() + "|" + home_dir() + "/x|~x|" + home_dir() + "|" + home_dir()},
      {{{"PATH", "/ailleurs:/encore"}, {"OUT", "a=b ~/c"}}, "/ailleurs:/encore|a=b ~/c|||" + home_dir()},
      {{{"HOME", "/autre"}}, bin.string() + "||||/autre"},
  };
  for (const auto& c : cases) {
    auto l = lancement(dir, {"montre"});
    l.env = c.env;
    EXPECT_EQ(panneaux::lancer(l, bin.string())["sortie"], c.sortie);
  }
  // Through the command: the core's own PATH is the one kept.
  Harness h;
  auto r = h.ok("panneau_lancer", run_args(dir.string(), {"sh", "-c", "printf %s \"$PATH\""}));
  EXPECT_EQ(r["sortie"], getenv("PATH"));
  r = h.ok("panneau_lancer", run_args(dir.string(), {"sh", "-c", "printf %s \"$PATH\""}, {{"PATH", "/vide"}}));
  EXPECT_EQ(r["sortie"], "/vide");
}

TEST(PanelRun, InputTextOrNone) {
  auto dir = fresh_dir("entree");
  Harness h;
  std::string count = "n=0; while IFS= read -r l || [ -n \"$l\" ]; do n=$((n+1)); printf '[%s]' \"$l\"; done; echo \" $n\"";
  struct Case {
    std::optional<std::string> input;
    std::string sortie;
  } cases[] = {
      {"un\ndeux\n", "[un][deux] 2\n"},
      {"sans fin", "[sans fin] 1\n"},
      {"", " 0\n"},
      {std::nullopt, " 0\n"},
      {"é\r\n", "[é\r] 1\n"},
  };
  for (const auto& c : cases) {
    auto r = h.ok("panneau_lancer", run_args(dir.string(), sh(count), Json::object(), c.input));
    EXPECT_EQ(r["sortie"], c.sortie);
  }
  // Input larger than a pipe holds passes whole.
  std::string big(3 * 1024 * 1024, 'z');
  auto r = h.ok("panneau_lancer", run_args(dir.string(), {"wc", "-c"}, Json::object(), big));
  EXPECT_EQ(r["sortie"], std::to_string(big.size()) + "\n");
  // A program that closes its input with most of the text unwritten.
  EXPECT_EQ(h.err("panneau_lancer", run_args(dir.string(), sh("exec 0<&-; echo fini"), Json::object(),
                                             std::string(200 * 1024, 'i'))),
            "Broken pipe (os error 32)");
}

TEST(PanelRun, BothOutputsFlowTogether) {
  auto dir = fresh_dir("flots");
  Harness h;
  // Standard error fills first: a reader that waits on standard output alone
  // would never see the end.
  auto r = h.ok("panneau_lancer",
                run_args(dir.string(), sh("head -c 1048576 /dev/zero | tr '\\0' e >&2; "
                                          "head -c 1048576 /dev/zero | tr '\\0' s; "
                                          "head -c 1048576 /dev/zero | tr '\\0' e >&2")));
  EXPECT_EQ(r["delai_depasse"], false);
  EXPECT_EQ(r["sortie"], std::string(1048576, 's'));
  EXPECT_EQ(r["erreurs"], std::string(2 * 1048576, 'e'));
}

// Outputs up to twice the kept size come whole; longer ones keep their first
// and last bytes, whole characters only, and count the rest.
TEST(PanelRun, LongOutputsKeepTheirEndsAndCountTheRest) {
  auto dir = fresh_dir("longues");
  Harness h;
  const std::size_t k = panneaux::kOutputKept;
  auto fill = [](std::size_t n, char c) {
    return "head -c " + std::to_string(n) + " /dev/zero | tr '\\0' " + std::string(1, c) + "; ";
  };
  const std::string e_acute = "printf '\\303\\251'; ";
  struct Case {
    const char* name;
    std::string script;  // standard output; "err:" in the name sends it to standard error
    std::string start, end;
    std::uint64_t left_out;
  } cases[] = {
      {"deux fois", fill(2 * k, 'a'), std::string(2 * k, 'a'), "", 0},
      {"un de plus", fill(2 * k + 1, 'a'), std::string(k, 'a'), std::string(k, 'a'), 1},
      {"err: erreurs", fill(k, 'd') + fill(3 * k, 'm') + fill(k, 'f'), std::string(k, 'd'), std::string(k, 'f'),
       3 * k},
      // A two-byte character across each cut is left out whole.
      {"coupes", fill(k - 1, 'a') + e_acute + fill(3 * k, 'b') + e_acute + fill(k - 1, 'c'),
       std::string(k - 1, 'a'), std::string(k - 1, 'c'), 3 * k + 4},
  };
  for (const auto& c : cases) {
    bool on_err = std::string(c.name).rfind("err:", 0) == 0;
    auto script = on_err ? "{ " + c.script + "} >&2; echo ok" : c.script + "echo ok >&2";
    auto r = h.ok("panneau_lancer", run_args(dir.string(), sh(script)));
    std::string key = on_err ? "erreurs" : "sortie", other = on_err ? "sortie" : "erreurs";
    std::vector<std::string> keys;
    for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
    std::vector<std::string> expected{"code", "sortie", "erreurs", "duree_ms", "delai_depasse"};
    if (c.left_out) expected.insert(expected.end(), {key + "_omis", key + "_fin"});
    EXPECT_EQ(keys, expected) << c.name;
    EXPECT_EQ(r[key].get<std::string>().size(), c.start.size()) << c.name;
    EXPECT_TRUE(r[key] == c.start) << c.name;
    if (c.left_out) {
      EXPECT_EQ(r[key + "_omis"], c.left_out) << c.name;
      EXPECT_EQ(r[key + "_fin"].get<std::string>().size(), c.end.size()) << c.name;
      EXPECT_TRUE(r[key + "_fin"] == c.end) << c.name;
    }
    EXPECT_EQ(r[other], "ok\n") << c.name;
    EXPECT_EQ(r["code"], 0) << c.name;
  }
}

// The core's resident memory, in bytes.
std::uint64_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Keeps the reply of a request left running while the test goes on.
struct Pending : ReplySink {
  explicit Pending(std::shared_ptr<std::optional<std::string>> r) : reply(std::move(r)) {}
  void resolve(const std::string& json) override { *reply = json; }
  void resolve_bytes(std::vector<std::uint8_t>) override { *reply = "bytes"; }
  void reject(const std::string& text) override { *reply = "error: " + text; }
  std::shared_ptr<std::optional<std::string>> reply;
};

TEST(PanelRun, RunsOverlapAndLeaveTheMainThreadFree) {
  auto dir = fresh_dir("ensemble");
  ASSERT_EQ(mkfifo((dir / "tube").c_str(), 0600), 0);
  Harness h;
  // The first run waits for what the second one writes: it can end only if
  // both run at once.
  auto first = std::make_shared<std::optional<std::string>>();
  dispatch_command(h.app, "panneau_lancer", run_args(dir.string(), sh("cat tube"), Json::object(), std::nullopt, 20),
                   WindowRef{}, std::make_unique<Pending>(first));
  EXPECT_EQ(h.ok("panneau_chemin", {{"dossier", dir.string()}, {"fichier", "tube"}}), (dir / "tube").string());
  auto second = h.ok("panneau_lancer", run_args(dir.string(), sh("echo ensemble > tube")));
  EXPECT_EQ(second["code"], 0);
  ASSERT_TRUE(pump_until([&] { return first->has_value(); }, std::chrono::seconds(30)));
  auto r = Json::parse(**first);
  EXPECT_EQ(r["sortie"], "ensemble\n");
  EXPECT_EQ(r["delai_depasse"], false);
}

bool process_gone(const fs::path& pid_file) {
  std::ifstream in(pid_file);
  pid_t pid = 0;
  in >> pid;
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(PanelRun, TheLimitKillsTheProcessAndDropsItsOutput) {
  auto dir = fresh_dir("limite");
  Harness h;
  struct Case {
    const char* name;
    std::vector<std::string> commande;
    std::optional<std::string> input;
    std::uint64_t delai;
  } cases[] = {
      {"sleep", {"/bin/sh", "-c", "echo $$ > sleep.pid; echo partiel; echo aussi >&2; exec sleep 120"}, std::nullopt, 1},
      {"zero", {"/bin/sh", "-c", "echo $$ > zero.pid; exec sleep 120"}, std::nullopt, 0},
      // Never reads 200 KiB of input: the writing is bounded by the limit too.
      {"unread", {"/bin/sh", "-c", "echo $$ > unread.pid; exec sleep 120"}, std::string(200 * 1024, 'i'), 1},
  };
  for (const auto& c : cases) {
    auto r = h.ok("panneau_lancer", run_args(dir.string(), c.commande, Json::object(), c.input, c.delai));
    EXPECT_EQ(r["code"], nullptr) << c.name;
    EXPECT_EQ(r["sortie"], "") << c.name;
    EXPECT_EQ(r["erreurs"], "") << c.name;
    EXPECT_EQ(r["delai_depasse"], true) << c.name;
    auto ms = r["duree_ms"].get<std::uint64_t>();
    EXPECT_GE(ms, 1000u) << c.name;
    EXPECT_LT(ms, 120000u) << c.name;  // ended by its limit, not by the command
    EXPECT_TRUE(process_gone(dir / (std::string(c.name) + ".pid"))) << c.name;
  }
}

TEST(PanelRun, ChildGetsOnlyItsThreeDescriptorsAndDefaultSignals) {
  auto dir = fresh_dir("heritage");
  // What the core ignores or blocks must not reach the program.
  struct sigaction ignore{}, saved{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old);
  auto r = panneaux::lancer(
      // The shell reads its own state with built-ins: while it starts a
      // child it blocks every signal for a moment and holds pipe ends, so
      // a child reading the shell's state could catch it in between.
      lancement(dir, sh("ls /proc/$$/fd; while read -r k v; do case $k in SigBlk:|SigIgn:) "
                        "echo \"${k%:} ${v#????????}\";; esac; done < /proc/$$/status")),
      "/usr/bin:/bin");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  sigaction(SIGPIPE, &saved, nullptr);
  // The last eight hex digits hold signals 1 to 32; the C library itself
  // leaves its two internal signals (32 and 33) ignored in every spawned
  // program, so 32 may show as ignored.
  auto out = r["sortie"].get<std::string>();
  EXPECT_EQ(out.substr(0, 9), "0\n1\n2\nSig") << out;
  EXPECT_NE(out.find("SigBlk 00000000\n"), std::string::npos) << out;
  EXPECT_TRUE(out.find("SigIgn 00000000\n") != std::string::npos ||
              out.find("SigIgn 80000000\n") != std::string::npos)
      << out;
}

// The processes whose environment holds NAME=value.
std::vector<pid_t> marked(const std::string& entry) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string var;
    while (std::getline(in, var, '\0')) {
      if (var == entry) {
        pids.push_back(static_cast<pid_t>(std::stol(name)));
        break;
      }
    }
  }
  return pids;
}

// A run given up before its command ended (at the limit, or when the command
// refuses its input) ends everything the command started, even what ignores
// SIGTERM.
TEST(PanelRun, AGivenUpRunEndsTheCommandsWholeGroup) {
  auto dir = fresh_dir("abandon");
  Harness h;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> input;
    bool limit;  // given up at the limit, else on its refused input
  } cases[] = {
      {"limit", "sleep 41 & sleep 42", std::nullopt, true},
      {"limit-sans-term", "trap '' TERM; sleep 41 & sleep 42", std::nullopt, true},
      {"entree", "exec 0<&-; sleep 41 & sleep 42", std::string(1 << 20, 'e'), false},
      {"entree-sans-term", "exec 0<&-; trap '' TERM; sleep 41 & sleep 42", std::string(1 << 20, 'e'), false},
  };
  for (const auto& c : cases) {
    auto mark = std::string("TARNEL_RUN_MARK=") + c.name + "-" + std::to_string(getpid());
    auto eq = mark.find('=');
    Json env = {{mark.substr(0, eq), mark.substr(eq + 1)}};
    auto out = h.call("panneau_lancer", run_args(dir.string(), sh(c.script), env, c.input, 1));
    if (c.limit) {
      ASSERT_TRUE(out.ok) << c.name << ": " << out.error;
      EXPECT_EQ(Json::parse(out.json)["delai_depasse"], true) << c.name;
    } else {
      EXPECT_FALSE(out.ok) << c.name << ": " << out.json;
      EXPECT_NE(out.error.find("(os error 32)"), std::string::npos) << c.name << ": " << out.error;
    }
    EXPECT_TRUE(pump_until([&] { return marked(mark).empty(); }, std::chrono::seconds(5)))
        << c.name << ": " << marked(mark).size() << " left";
  }
}

}  // namespace

namespace {

// Runs that a lost page left behind end at once, their programs killed and
// reaped; a later run is not affected.
TEST(PanelRunStop, EndsTheRunsInProgressOnly) {
  auto dir = tarnel::test::fresh_dir("panel-stop");
  std::vector<std::thread> runs;
  std::vector<std::string> errors(2);
  for (int i = 0; i < 2; ++i) {
    runs.emplace_back([&, i] {
      auto l = lancement(dir, sh("echo $$ > pid" + std::to_string(i) + ".tmp && mv pid" + std::to_string(i) +
                                 ".tmp pid" + std::to_string(i) + " && exec sleep 30"));
      l.delai_s = 60;
      errors[i] = run_error(l, "/usr/bin:/bin");
    });
  }
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto file = dir / ("pid" + std::to_string(i));
    ASSERT_TRUE(tarnel::test::pump_until([&] { return fs::exists(file); }, std::chrono::seconds(20)));
    pid_t pid = 0;
    std::ifstream(file) >> pid;
    pids.push_back(pid);
  }
  auto asked = std::chrono::steady_clock::now();
  panneaux::stop_runs();
  for (auto& t : runs) t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(20));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(errors[i], "Commande arrêtée");
    EXPECT_EQ(::kill(pids[i], 0), -1);  // killed and reaped
  }
  auto r = panneaux::lancer(lancement(dir, sh("echo encore")), "/usr/bin:/bin");
  EXPECT_EQ(r["sortie"], "encore\n");
  EXPECT_EQ(r["code"], 0);
}

}  // namespace

namespace {

Json numbered(Json args, std::uint64_t id) {
  args["id"] = id;
  return args;
}

// A run whose command prints without end holds a bounded part of it, and
// ends when the page removes its card.
TEST(PanelRunStop, AnEndlessOutputIsHeldBoundedUntilItsCardGoes) {
  auto dir = fresh_dir("sans-fin");
  Harness h;
  auto reply = std::make_shared<std::optional<std::string>>();
  // 300 MiB first, then without end.
  dispatch_command(h.app, "panneau_lancer",
                   numbered(run_args(dir.string(), sh("echo $$ > pid; yes | head -c 314572800; : > ecrit; exec yes"),
                                     Json::object(), std::nullopt, 600),
                            41),
                   WindowRef{}, std::make_unique<Pending>(reply));
  auto before = resident_bytes();
  std::uint64_t most = before;
  auto watch = [&] {
    most = std::max(most, resident_bytes());
    return fs::exists(dir / "ecrit") || reply->has_value();
  };
  ASSERT_TRUE(pump_until(watch, std::chrono::seconds(300)));
  auto more = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  pump_until([&] {
    watch();
    return std::chrono::steady_clock::now() > more;
  }, std::chrono::seconds(5));
  EXPECT_FALSE(reply->has_value()) << **reply;
  EXPECT_LT(most - before, 100u << 20) << "from " << before << " to " << most;

  pid_t pid = 0;
  std::ifstream(dir / "pid") >> pid;
  EXPECT_EQ(h.ok("panneau_arreter", {{"id", 41u}}), nullptr);
  ASSERT_TRUE(pump_until([&] { return reply->has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(**reply, "error: Commande arrêtée");
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped
}

// Removing a card ends the runs of its number only, also when it comes
// before the run has started; a number with no run is no fault.
TEST(PanelRunStop, EndsTheRunOfTheRemovedCardOnly) {
  auto dir = fresh_dir("retrait");
  Harness h;
  auto mark = "TARNEL_RUN_MARK=retrait-" + std::to_string(getpid());
  Json env = {{"TARNEL_RUN_MARK", mark.substr(mark.find('=') + 1)}};
  auto start = [&](std::uint64_t id, const std::string& script) {
    auto reply = std::make_shared<std::optional<std::string>>();
    dispatch_command(h.app, "panneau_lancer", numbered(run_args(dir.string(), sh(script), env, std::nullopt, 60), id),
                     WindowRef{}, std::make_unique<Pending>(reply));
    return reply;
  };
  auto kept = start(7, "echo $$ > garde.tmp && mv garde.tmp garde && exec sleep 30");
  auto removed = start(8, "echo $$ > retire.tmp && mv retire.tmp retire && exec sleep 31");
  ASSERT_TRUE(pump_until([&] { return fs::exists(dir / "garde") && fs::exists(dir / "retire"); },
                         std::chrono::seconds(20)));
  EXPECT_EQ(h.ok("panneau_arreter", {{"id", 8u}}), nullptr);
  ASSERT_TRUE(pump_until([&] { return removed->has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(**removed, "error: Commande arrêtée");
  EXPECT_TRUE(process_gone(dir / "retire"));
  EXPECT_FALSE(process_gone(dir / "garde"));
  EXPECT_FALSE(kept->has_value());

  // Removed at once, before its task has run: its program never lasts.
  auto early = start(9, "exec sleep 32");
  EXPECT_EQ(h.ok("panneau_arreter", {{"id", 9u}}), nullptr);
  ASSERT_TRUE(pump_until([&] { return early->has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(**early, "error: Commande arrêtée");
  EXPECT_EQ(h.ok("panneau_arreter", {{"id", 12345u}}), nullptr);

  EXPECT_EQ(h.ok("panneau_arreter", {{"id", 7u}}), nullptr);
  ASSERT_TRUE(pump_until([&] { return kept->has_value(); }, std::chrono::seconds(20)));
  EXPECT_EQ(**kept, "error: Commande arrêtée");
  EXPECT_TRUE(pump_until([&] { return marked(mark).empty(); }, std::chrono::seconds(5)));
}

}  // namespace

namespace {

// An order that starts something in the background is answered when the
// order itself ends, with its code and what it printed; what it left running
// lasts until its card goes or its time limit, and is then ended with its
// group, whether or not it holds the order's outputs.
TEST(PanelRunStop, AnOrderIsAnsweredAtItsOwnEndAndWhatItLeftEndsLater) {
  auto dir = fresh_dir("arriere-plan");
  Harness h;
  struct Case {
    const char* name;
    std::string script;
    int code;
    std::string sortie;
    bool by_card;  // ended by its card's removal, else by its limit
  } cases[] = {
      {"carte", "sleep 301 & echo started", 0, "started\n", true},
      {"limite", "sleep 302 & echo parti; echo aussi >&2; exit 4", 4, "parti\n", false},
      {"sans-sorties", "sleep 303 >/dev/null 2>&1 & echo seul", 0, "seul\n", false},
      // Keeps writing after the answer: it is neither held up nor ended by it.
      {"bavard", "(while :; do echo encore; sleep 0.02; done) & echo debut", 0, "debut\n", true},
      {"sans-terme", "trap '' TERM; sleep 304 & echo tenace", 0, "tenace\n", true},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    auto mark = std::string(c.name) + "-" + std::to_string(getpid());
    Json env = {{"TARNEL_RUN_MARK", mark}};
    // The limit leaves time to look for the background process after the
    // answer on a busy machine.
    auto r = h.ok("panneau_lancer", numbered(run_args(dir.string(), sh(c.script), env, std::nullopt, c.by_card ? 600 : 8),
                                            ++id));
    EXPECT_EQ(r["code"], c.code) << c.name;
    // What the background process wrote before the order ended is part of
    // what the order's outputs carried: its lines may come before or after
    // the order's own.
    std::string sortie = r["sortie"].get<std::string>();
    if (std::string(c.name) == "bavard") {
      for (std::size_t at; (at = sortie.find("encore\n")) != std::string::npos;) sortie.erase(at, 7);
    }
    EXPECT_EQ(sortie, c.sortie) << c.name << ": " << r["sortie"];
    EXPECT_EQ(r["delai_depasse"], false) << c.name;
    if (std::string(c.name) == "limite") EXPECT_EQ(r["erreurs"], "aussi\n");
    // The background process outlives the answer. Started as the order
    // ended, it may still be in its exec, when the system shows no
    // environment of it: it is looked for a few times.
    EXPECT_TRUE(pump_until([&] { return !marked("TARNEL_RUN_MARK=" + mark).empty(); }, std::chrono::seconds(3)))
        << c.name;
    if (c.by_card) EXPECT_EQ(h.ok("panneau_arreter", {{"id", id}}), nullptr);
    EXPECT_TRUE(pump_until([&] { return marked("TARNEL_RUN_MARK=" + mark).empty(); }, std::chrono::seconds(20)))
        << c.name << ": " << marked("TARNEL_RUN_MARK=" + mark).size() << " left";
  }
}

// A group that empties by itself before the limit has its order reaped then,
// with no signal to the group; the runs that end with the program (stop_runs)
// end what answered orders left too.
TEST(PanelRunStop, LeftProcessesThatEndFreeTheOrderAndStopRunsEndsTheRest) {
  auto dir = fresh_dir("reste");
  auto r = panneaux::lancer(lancement(dir, sh("echo $$ > ordre; sleep 0.3 & echo court")), "/usr/bin:/bin");
  EXPECT_EQ(r["sortie"], "court\n");
  EXPECT_TRUE(pump_until([&] { return process_gone(dir / "ordre"); }, std::chrono::seconds(20)));

  auto mark = "TARNEL_RUN_MARK=fin-" + std::to_string(getpid());
  auto l = lancement(dir, sh("sleep 305 & echo long"));
  l.env = {{"TARNEL_RUN_MARK", mark.substr(mark.find('=') + 1)}};
  l.delai_s = 600;
  EXPECT_EQ(panneaux::lancer(l, "/usr/bin:/bin")["sortie"], "long\n");
  // Looked for a few times: it may still be in its exec (see above).
  EXPECT_TRUE(pump_until([&] { return !marked(mark).empty(); }, std::chrono::seconds(3)));
  panneaux::stop_runs();
  EXPECT_TRUE(pump_until([&] { return marked(mark).empty(); }, std::chrono::seconds(20)));
}

}  // namespace
