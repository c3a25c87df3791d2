#include "panneaux/runner.hpp"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "langue/ui_language.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/runtime.hpp"
#include "lib/unicode.hpp"
#include "panneaux/panel_files.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace tarnel::panneaux {

namespace {

bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

// The runs in progress, each with an event descriptor that stop_run and
// stop_runs make readable to end it.
struct LiveRun {
  std::optional<std::uint64_t> page_id;
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~LiveRun() {
    if (fd >= 0) ::close(fd);
  }
  void stop() const {
    std::uint64_t one = 1;
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  }
};

std::mutex g_runs_mutex;
std::map<std::uint64_t, std::shared_ptr<LiveRun>> g_runs;
std::uint64_t g_next_run = 1;

// A registered run for the time of one lancer: taken out of the register
// when it ends.
class RunEntry {
 public:
  explicit RunEntry(std::uint64_t key) : key_(key ? key : register_run(std::nullopt)) {
    std::lock_guard lock(g_runs_mutex);
    auto it = g_runs.find(key_);
    if (it != g_runs.end()) live_ = it->second;
  }
  ~RunEntry() {
    std::lock_guard lock(g_runs_mutex);
    g_runs.erase(key_);
  }
  RunEntry(const RunEntry&) = delete;
  RunEntry& operator=(const RunEntry&) = delete;
  // Held for the whole run: the descriptor stays open while polled.
  int fd() const { return live_ ? live_->fd : -1; }

 private:
  std::uint64_t key_;
  std::shared_ptr<LiveRun> live_;
};

// An output's text as the page gets it. A character that a cut split is
// left out whole: the last one begun in the start, the bytes continuing one
// at the head of the end.
void put_output(Json& j, const std::string& key, platform::KeptOutput& o) {
  if (o.left_out > 0) {
    std::size_t whole = unicode::whole_end(o.start);
    o.left_out += o.start.size() - whole;
    o.start.resize(whole);
    std::size_t skip = unicode::split_start(o.end);
    o.left_out += skip;
    o.end.erase(0, skip);
  }
  j[key] = unicode::lossy_utf8(o.start);
  if (o.left_out > 0) {
    j[key + "_omis"] = o.left_out;
    j[key + "_fin"] = unicode::lossy_utf8(o.end);
  }
}

bool is_kind(const std::string& path, mode_t kind) {
  struct stat st;
  return !has_nul(path) && ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

// A relative path made absolute against the core's own folder, since the
// child resolves its program only after it has moved to its working folder.
std::string from_core_folder(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

// Sets NAME=value in an environment list, replacing an earlier value.
void set_variable(std::vector<std::string>& env, const std::string& name, const std::string& value) {
  auto prefix = name + "=";
  auto it = std::find_if(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
  if (it != env.end()) {
    *it = prefix + value;
  } else {
    env.push_back(prefix + value);
  }
}

}  // namespace

const std::string& kept_search_path() {
  static std::once_flag once;
  static std::string kept;
  std::call_once(once, [] {
    const char* p = std::getenv("PATH");
    if (p && unicode::valid_utf8(p)) kept = p;
  });
  return kept;
}

std::string resoudre_programme(const std::string& word, const std::string& dossier,
                               const std::string& search_path) {
  if (!word.empty() && (word[0] == '~' || word[0] == '/')) return expand_tilde(word);
  if (word.find('/') != std::string::npos || word.find('\\') != std::string::npos) {
    return (std::filesystem::path(dossier) / word).string();
  }
  if (!search_path.empty() && !word.empty()) {
    std::size_t pos = 0;
    for (;;) {
      std::size_t colon = search_path.find(':', pos);
      auto folder = search_path.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      // An empty entry stands for the core's own folder, as POSIX has it.
      auto candidate = folder.empty() ? word : (std::filesystem::path(folder) / word).string();
      if (is_kind(candidate, S_IFREG)) return candidate;
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
  }
  throw CommandError("Commande introuvable : " + word);
}

Json lancer(const Lancement& l, const std::string& search_path) {
  // Shared with what the command leaves running, which stays registered
  // (and so ends with its card) until its time limit.
  auto entry = std::make_shared<RunEntry>(l.run);
  if (l.commande.empty()) throw CommandError("Commande vide");
  auto folder = expand_tilde(l.dossier);
  if (!is_kind(folder, S_IFDIR)) throw CommandError("Dossier introuvable : " + l.dossier);
  auto program = resoudre_programme(l.commande[0], folder, search_path);

  platform::ChildRun run;
  run.program = from_core_folder(program);
  run.folder = from_core_folder(folder);
  run.argv.push_back(program);
  run.argv.insert(run.argv.end(), l.commande.begin() + 1, l.commande.end());
  for (char** e = environ; *e; ++e) run.env.emplace_back(*e);
  restore_user_language(run.env);
  set_variable(run.env, "PATH", search_path);
  bool refused = std::any_of(run.argv.begin(), run.argv.end(), has_nul);
  for (const auto& [name, value] : l.env) {
    // A name with "=" or a NUL anywhere cannot reach a process unchanged.
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) refused = true;
    bool home = value == "~" || value.rfind("~/", 0) == 0;
    set_variable(run.env, name, home ? expand_tilde(value) : value);
  }
  if (refused) throw CommandError(program + " : " + os_error_text(EINVAL));
  run.input = l.stdin_text;
  run.limit = std::chrono::seconds(std::clamp<std::uint64_t>(l.delai_s, 1, 3600));

  run.keep = kOutputKept;
  run.stop_fd = entry->fd();
  platform::ChildResult r;
  try {
    r = platform::run_child(run);
  } catch (const platform::ChildError& e) {
    auto text = os_error_text(e.code().value());
    if (e.stage == platform::ChildStage::Start) text = program + " : " + text;
    throw CommandError(text);
  }
  if (r.stopped) throw CommandError("Commande arrêtée");
  if (r.left) {
    task_runtime().spawn([left = std::move(r.left), entry] { left->linger(entry->fd()); });
  }
  Json j = Json::object();
  j["code"] = r.code ? Json(*r.code) : Json(nullptr);
  j["sortie"] = nullptr;
  j["erreurs"] = nullptr;
  j["duree_ms"] = static_cast<std::uint64_t>(r.elapsed.count());
  j["delai_depasse"] = r.timed_out;
  // In the record's order, the ends of long outputs after its own members.
  put_output(j, "sortie", r.out);
  put_output(j, "erreurs", r.err);
  return j;
}

std::uint64_t register_run(std::optional<std::uint64_t> page_id) {
  auto live = std::make_shared<LiveRun>();
  live->page_id = page_id;
  std::lock_guard lock(g_runs_mutex);
  auto key = g_next_run++;
  g_runs.emplace(key, std::move(live));
  return key;
}

void stop_run(std::uint64_t page_id) {
  std::lock_guard lock(g_runs_mutex);
  for (const auto& [key, live] : g_runs) {
    if (live->page_id == page_id) live->stop();
  }
}

void stop_runs() {
  std::lock_guard lock(g_runs_mutex);
  for (const auto& [key, live] : g_runs) live->stop();
}

}  // namespace tarnel::panneaux
