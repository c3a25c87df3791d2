/*
 * Walks a folder tree with a pool of threads that share one stack of jobs, each job an entry
 * relative to the root plus the rule node of the folder holding it. run() opens the root, records
 * its device, reads the global excludes file, seeds the stack with the root and its parents' rule
 * chain, then every thread loops in work(). handle() visits an entry and, for a folder,
 * read_folder() lists it, makes a new Node when it holds ignore files or ".git", and pushes the
 * children ignored() lets through. The walk ends when the stack is empty with no job running, when
 * a visit returns false, or when a visit throws, which run() throws again after joining.
 */
#include "search/walker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "fs/staged_file.hpp"
#include "search/ignore.hpp"

namespace tarnel::search {

namespace {

// The ignore rules of one folder, linked to those of the folders above it.
// Folders without ignore files and without ".git" share their parent's node.
struct Node {
  // Points toward the root's side of the tree, so a folder without its own rules reuses this node
  // and a lookup climbs from nearest to farthest.
  std::shared_ptr<const Node> parent;
  bool above = false;  // a parent folder of the root
  std::string base;    // the folder relative to the root (inside the root)
  std::string lead;    // the root relative to the folder (above the root)
  bool has_git = false;
  bool any_git = false;  // this folder or one above is in a work tree
  IgnoreRules ignore;    // ".ignore"
  IgnoreRules git;       // ".gitignore"
  IgnoreRules exclude;   // the repository's "info/exclude"
};

// `rel` (relative to the root) as a path relative to the node's folder.
std::string_view path_in(const Node& n, std::string_view rel, std::string& scratch) {
  // Above the root the entry is rebuilt into `scratch`: root "/a/b", node for "/a" has lead "b",
  // rel "c/d.txt" gives "b/c/d.txt". The view stays valid only until `scratch` is written again.
  if (n.above) {
    scratch = n.lead;
    if (!rel.empty()) {
      scratch += '/';
      scratch += rel;
    }
    return scratch;
  }
  // Inside the root the folder's own prefix and its "/" are cut: base "src", rel "src/x.cpp" gives
  // "x.cpp". This relies on rel lying below base, which holds because a node only serves entries
  // of its folder and below.
  if (n.base.empty()) return rel;
  return rel.substr(n.base.size() + 1);
}

// A "/" is added only when `dir` does not already end with one; an empty `dir` gives "/name".
std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Reads at most 4096 bytes; a file that cannot be opened or read gives "", and trailing "\r" and
// spaces are dropped.
std::string first_line(const std::string& path) {
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return text;
  char buf[4096];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n > 0) text.assign(buf, static_cast<std::size_t>(n));
  text = text.substr(0, text.find('\n'));
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// The exclude file of the repository whose ".git" is in `dir`: a folder, or
// a file "gitdir: <folder>" (linked work trees and submodules), whose
// "commondir" may point at the main repository.
std::string exclude_file(const std::string& dir, bool git_is_dir) {
  std::string gitdir = join(dir, ".git");
  if (!git_is_dir) {
    std::string line = first_line(gitdir);
    // rfind at position 0 tests only the prefix.
    if (line.rfind("gitdir:", 0) != 0) return {};
    std::string target = line.substr(7);
    while (!target.empty() && target.front() == ' ') target.erase(0, 1);
    if (target.empty()) return {};
    // A relative gitdir is taken from the folder holding ".git", and a relative "commondir" from
    // that gitdir.
    gitdir = target.front() == '/' ? target : join(dir, target);
    std::string common = first_line(join(gitdir, "commondir"));
    if (!common.empty()) gitdir = common.front() == '/' ? common : join(gitdir, common);
  }
  return join(join(gitdir, "info"), "exclude");
}

// Reads the ignore files of the folder `dir` into `n`; `fd` is the folder.
// False when the folder has none and no ".git".
bool load_rules(Node& n, int fd, const std::string& dir, bool has_ignore, bool has_gitignore,
                bool has_dot_git) {
  struct stat st;
  // fstatat without AT_SYMLINK_NOFOLLOW, so a ".git" link to a folder is treated as a folder.
  if (has_dot_git && ::fstatat(fd, ".git", &st, 0) == 0) {
    n.has_git = true;
    n.exclude = IgnoreRules::read(exclude_file(dir, S_ISDIR(st.st_mode)));
  }
  if (has_ignore) n.ignore = IgnoreRules::read(join(dir, ".ignore"));
  if (has_gitignore) n.git = IgnoreRules::read(join(dir, ".gitignore"));
  // Needs `parent` set before the call, since the work-tree state is inherited from it.
  n.any_git = n.has_git || (n.parent && n.parent->any_git);
  // Empty ignore files without ".git" give false, and the caller keeps the parent's node.
  return n.has_git || !n.ignore.empty() || !n.git.empty();
}

struct Job {
  std::string rel;
  WalkEntry::Kind kind;
  std::shared_ptr<const Node> node;  // rules of the folder holding the entry
};

class Walk {
 public:
  Walk(const std::string& root, const WalkOptions& options,
       const std::function<bool(const WalkEntry&)>& visit)
      : root_(root), options_(options), visit_(visit) {}

  void run() {
    int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    if (!ok) return;
    dev_ = st.st_dev;
    global_ = IgnoreRules::read(global_excludes_path());
    jobs_.push_back({"", WalkEntry::Kind::Dir, ancestors()});
    // Zero threads asked means one.
    unsigned n = options_.threads == 0 ? 1 : options_.threads;
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < n; ++i) {
      // Fewer threads than asked when the system gives no more.
      try {
        threads.emplace_back([this, i] { work(i); });
      } catch (const std::system_error&) {
        break;
      }
    }
    // The calling thread is worker 0, so every `worker` index stays below the count asked.
    work(0);
    for (auto& t : threads) t.join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  // The rules of the root's parent folders, nearest last in the chain.
  std::shared_ptr<const Node> ancestors() {
    char* real = ::realpath(root_.c_str(), nullptr);
    if (!real) return nullptr;
    std::string canon = real;
    std::free(real);
    std::shared_ptr<const Node> chain;
    if (canon == "/") return chain;
    // Trace for "/a/b": end 0 gives folder "/" with lead "a/b"; end 2 gives "/a" with lead "b";
    // then no "/" is left and the loop stops, so the root itself is left to read_folder.
    std::size_t end = 0;  // the folder is canon[0, end), "/" when end is 0
    while (true) {
      std::string dir = end == 0 ? "/" : canon.substr(0, end);
      auto node = std::make_shared<Node>();
      node->parent = chain;
      node->above = true;
      node->lead = canon.substr(end + 1);
      int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st;
        bool has_ignore = ::fstatat(fd, ".ignore", &st, 0) == 0;
        bool has_gitignore = ::fstatat(fd, ".gitignore", &st, 0) == 0;
        // ".git" is always probed here, since no listing tells whether it exists.
        if (load_rules(*node, fd, dir, has_ignore, has_gitignore, true)) chain = node;
        ::close(fd);
      }
      std::size_t next = canon.find('/', end + 1);
      if (next == std::string::npos) break;
      end = next;
    }
    return chain;
  }

  // Each of the three rule kinds takes the first verdict found climbing from the nearest node, so
  // deeper rules win; then ".ignore" beats ".gitignore", which beats "info/exclude". Git rules
  // count only when the starting node is in a work tree, and the global excludes only below a
  // repository, matched relative to the nearest one.
  bool ignored(const Node* node, std::string_view rel, bool is_dir, std::string& scratch) const {
    if (!node) return false;
    Verdict from_ignore = Verdict::None, from_git = Verdict::None, from_exclude = Verdict::None;
    bool any_git = node->any_git;
    const Node* repo = nullptr;
    for (const Node* n = node; n; n = n->parent.get()) {
      if (from_ignore == Verdict::None && !n->ignore.empty())
        from_ignore = n->ignore.match(path_in(*n, rel, scratch), is_dir);
      if (any_git && from_git == Verdict::None && !n->git.empty())
        from_git = n->git.match(path_in(*n, rel, scratch), is_dir);
      if (any_git && from_exclude == Verdict::None && !n->exclude.empty())
        from_exclude = n->exclude.match(path_in(*n, rel, scratch), is_dir);
      if (!repo && n->has_git) repo = n;
    }
    for (Verdict v : {from_ignore, from_git, from_exclude}) {
      if (v != Verdict::None) return v == Verdict::Ignore;
    }
    if (repo && !global_.empty()) return global_.match(path_in(*repo, rel, scratch), is_dir) == Verdict::Ignore;
    return false;
  }

  std::string full_path(const std::string& rel) const { return rel.empty() ? root_ : join(root_, rel); }

  void work(unsigned index) {
    std::string scratch;
    while (true) {
      Job job;
      {
        std::unique_lock lock(mutex_);
        // With the stack empty and no job running nothing can add work, so waiting threads wake
        // and leave.
        cv_.wait(lock, [&] { return quit_ || !jobs_.empty() || active_ == 0; });
        if (quit_ || jobs_.empty()) {
          // Wakes the other waiters so they leave too.
          cv_.notify_all();
          return;
        }
        job = std::move(jobs_.back());
        jobs_.pop_back();
        // Counted before the lock is released, so no thread sees the walk as finished while this
        // job may still push children.
        ++active_;
      }
      bool go_on = false;
      std::exception_ptr failure;
      try {
        // Read without the lock so that every thread stops at its next entry once a visit refuses
        // or throws.
        go_on = !quit_flag_.load(std::memory_order_relaxed) && handle(job, index, scratch);
      } catch (...) {
        failure = std::current_exception();
        quit_flag_ = true;
      }
      std::lock_guard lock(mutex_);
      --active_;
      if (failure && !failure_) failure_ = failure;
      // A refusing or throwing visit sets quit_, which ends every thread's loop.
      if (!go_on) quit_ = true;
      if (quit_ || (active_ == 0 && jobs_.empty())) cv_.notify_all();
    }
  }

  bool handle(Job& job, unsigned index, std::string& scratch) {
    std::string path = full_path(job.rel);
    // The root itself is never handed to the visitor.
    if (!job.rel.empty()) {
      WalkEntry entry{path, job.rel, job.kind, index};
      if (!visit_(entry)) {
        quit_flag_ = true;
        return false;
      }
    }
    if (job.kind != WalkEntry::Kind::Dir) return true;
    read_folder(job, path, scratch);
    return true;
  }

  void read_folder(const Job& job, const std::string& path, std::string& scratch) {
    // The root may be a symbolic link and is followed; below it O_NOFOLLOW refuses a folder
    // swapped for a link after it was listed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (job.rel.empty() ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0) return;
    struct stat st;
    // A folder on another file system than the root's is not entered.
    if (::fstat(fd, &st) != 0 || st.st_dev != dev_) {
      ::close(fd);
      return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    struct Child {
      std::string name;
      unsigned char type;
    };
    std::vector<Child> children;
    bool has_ignore = false, has_gitignore = false, has_dot_git = false;
    while (struct dirent* d = ::readdir(dir)) {
      std::string_view name = d->d_name;
      // The program's own temporary files are no files of the user's.
      if (name == "." || name == ".." || fs::is_staged_name(name)) continue;
      if (name == ".ignore") has_ignore = true;
      if (name == ".gitignore") has_gitignore = true;
      if (name == ".git") has_dot_git = true;
      children.push_back({std::string(name), d->d_type});
    }
    std::shared_ptr<const Node> node = job.node;
    if (has_ignore || has_gitignore || has_dot_git) {
      auto own = std::make_shared<Node>();
      own->parent = job.node;
      own->base = job.rel;
      if (load_rules(*own, ::dirfd(dir), path, has_ignore, has_gitignore, has_dot_git)) node = own;
    }
    std::vector<Job> found;
    found.reserve(children.size());
    for (auto& c : children) {
      // The name filter runs before the ignore rules: a refused name is neither visited nor
      // entered.
      if (options_.accept_name && !options_.accept_name(c.name)) continue;
      unsigned char type = c.type;
      // When the listing gives no type, the entry is looked at without following links; anything
      // neither folder, file nor link becomes Other.
      if (type == DT_UNKNOWN) {
        struct stat cs;
        if (::fstatat(::dirfd(dir), c.name.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(cs.st_mode) ? DT_DIR : S_ISREG(cs.st_mode) ? DT_REG : S_ISLNK(cs.st_mode) ? DT_LNK : DT_FIFO;
      }
      auto kind = type == DT_DIR   ? WalkEntry::Kind::Dir
                  : type == DT_REG ? WalkEntry::Kind::File
                  : type == DT_LNK ? WalkEntry::Kind::Link
                                   : WalkEntry::Kind::Other;
      std::string rel = job.rel.empty() ? std::move(c.name) : job.rel + "/" + c.name;
      // Uses this folder's node, possibly the new one, so its own ignore files govern its
      // children.
      if (ignored(node.get(), rel, kind == WalkEntry::Kind::Dir, scratch)) continue;
      found.push_back({std::move(rel), kind, node});
    }
    ::closedir(dir);
    if (found.empty()) return;
    // Children are pushed in one batch under the lock; the stack is taken from its end, so
    // recently found folders are read first.
    std::lock_guard lock(mutex_);
    for (auto& j : found) jobs_.push_back(std::move(j));
    cv_.notify_all();
  }

  // These three are references: the Walk must not outlive the arguments of walk().
  const std::string& root_;
  const WalkOptions& options_;
  const std::function<bool(const WalkEntry&)>& visit_;
  dev_t dev_ = 0;
  IgnoreRules global_;

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Job> jobs_;
  std::size_t active_ = 0;
  bool quit_ = false;
  std::exception_ptr failure_;  // the first exception of a visit, thrown again by run()
  // The lock-free twin of quit_, read before each entry.
  std::atomic<bool> quit_flag_{false};
};

}  // namespace

void walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit) {
  // The temporary Walk ends with the call, so the references it holds stay valid throughout.
  Walk(root, options, visit).run();
}

}  // namespace tarnel::search
