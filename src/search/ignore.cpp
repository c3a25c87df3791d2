/*
 * Reads ignore files by git's rules and matches paths against them with a recursive glob matcher.
 * parse turns each line into a Rule. add files each plain name (no wildcard, not anchored) in a
 * hash map that holds the last line of that name, and puts every other rule in an ordered list.
 * match takes the map's answer first, then tries only the listed rules written after it, newest
 * first, so the latest matching line decides. config_excludes_file and global_excludes_path find
 * the user's global excludes file from git configuration text.
 */
#include "search/ignore.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarnel::search {

namespace {

using uchar = unsigned char;

// kAbortAll: the text ran out or a bracket never closed, so no later start for an enclosing star
// can match. kAbortToDoubleStar: a single star met a "/" it may not cross, and only an enclosing
// "**" goes on trying.
enum Outcome { kNoMatch, kMatch, kAbortAll, kAbortToDoubleStar };

bool in_class(std::string_view name, uchar c) {
  if (name == "alnum") return std::isalnum(c);
  if (name == "alpha") return std::isalpha(c);
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return std::iscntrl(c);
  if (name == "digit") return std::isdigit(c);
  if (name == "graph") return std::isgraph(c);
  if (name == "lower") return std::islower(c);
  if (name == "print") return std::isprint(c);
  if (name == "punct") return std::ispunct(c);
  if (name == "space") return std::isspace(c);
  if (name == "upper") return std::isupper(c);
  if (name == "xdigit") return std::isxdigit(c);
  return false;
}

class GlobMatcher {
 public:
  GlobMatcher(std::string_view pattern, bool pathname)
      : begin_(reinterpret_cast<const uchar*>(pattern.data())),
        end_(begin_ + pattern.size()),
        pathname_(pathname) {}

  // Walks the pattern one byte per text byte and hands over to star at the first "*", which calls
  // back here for the rest. Text running out before a non-star byte gives kAbortAll, because a
  // later split would only leave less text.
  Outcome run(const uchar* p, const uchar* t, const uchar* tend) const {
    for (; p < end_; ++p, ++t) {
      uchar c = *p;
      if (t >= tend && c != '*') return kAbortAll;
      switch (c) {
        case '\\':
          // A lone "\" at the end matches nothing.
          if (++p >= end_) return kNoMatch;
          if (*t != *p) return kNoMatch;
          break;
        case '?':
          if (pathname_ && *t == '/') return kNoMatch;
          break;
        case '*':
          return star(p, t, tend);
        case '[': {
          Outcome o = bracket(p, *t);
          if (o != kMatch) return o;
          break;
        }
        default:
          if (*t != c) return kNoMatch;
      }
    }
    return t == tend ? kMatch : kNoMatch;
  }

  const uchar* begin() const { return begin_; }

 private:
  // `p` is at the first "*" of a run.
  Outcome star(const uchar* p, const uchar* t, const uchar* tend) const {
    const uchar* first = p;
    while (p + 1 < end_ && p[1] == '*') ++p;
    bool across = !pathname_;
    if (p > first) {
      bool starts = first == begin_ || first[-1] == '/';
      bool ends = p + 1 == end_ || p[1] == '/' || (p[1] == '\\' && p + 2 < end_ && p[2] == '/');
      if (starts && ends) {
        across = true;
        // "**/" also stands for no folder at all.
        if (p + 1 < end_ && p[1] == '/') {
          Outcome o = run(p + 2, t, tend);
          if (o == kMatch) return kMatch;
        }
      }
    }
    ++p;
    // A trailing star takes the rest of the text, unless a "/" it may not cross remains.
    if (p == end_) {
      if (!across && std::memchr(t, '/', tend - t)) return kNoMatch;
      return kMatch;
    }
    // Tries the rest of the pattern at each later position. A star that cannot cross "/" returns
    // kAbortToDoubleStar at the first one, and a crossing star swallows that and goes on.
    for (;; ++t) {
      Outcome o = run(p, t, tend);
      if (o != kNoMatch && (!across || o != kAbortToDoubleStar)) return o;
      if (t >= tend) break;
      if (!across && *t == '/') return kAbortToDoubleStar;
    }
    return kAbortAll;
  }

  // `p` is at "[" and is left at the closing "]".
  Outcome bracket(const uchar*& p, uchar t) const {
    if (pathname_ && t == '/') return kNoMatch;
    ++p;
    bool negate = false;
    if (p < end_ && (*p == '!' || *p == '^')) {
      negate = true;
      ++p;
    }
    bool found = false;
    int prev = -1;
    // A "]" right after "[" or "[!" is a member, so "[]a]" matches "]" or "a".
    for (bool first = true;; ++p, first = false) {
      if (p >= end_) return kAbortAll;
      uchar c = *p;
      if (c == ']' && !first) break;
      if (c == '\\') {
        if (++p >= end_) return kAbortAll;
        c = *p;
        if (t == c) found = true;
        prev = c;
      } else if (c == '-' && prev >= 0 && p + 1 < end_ && p[1] != ']') {
        uchar hi = *++p;
        if (hi == '\\') {
          if (++p >= end_) return kAbortAll;
          hi = *p;
        }
        if (t >= prev && t <= hi) found = true;
        prev = -1;
      } else if (c == '[' && p + 1 < end_ && p[1] == ':') {
        const uchar* name = p + 2;
        const uchar* close = name;
        while (close + 1 < end_ && !(close[0] == ':' && close[1] == ']')) ++close;
        if (close + 1 >= end_) {
          // No ":]": the "[" is an ordinary member.
          if (t == c) found = true;
          prev = c;
        } else {
          std::string_view cls(reinterpret_cast<const char*>(name), close - name);
          if (in_class(cls, t)) found = true;
          p = close + 1;
          prev = -1;
        }
      } else {
        if (t == c) found = true;
        prev = c;
      }
    }
    return found != negate ? kMatch : kNoMatch;
  }

  const uchar* begin_;
  const uchar* end_;
  bool pathname_;
};

bool has_wildcard(std::string_view s) {
  return s.find_first_of("*?[\\") != std::string_view::npos;
}

// Drops trailing spaces that no "\" escapes.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t keep = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '\\' && i + 1 < line.size()) {
      ++i;
      keep = i + 1;
    } else if (line[i] != ' ') {
      keep = i + 1;
    }
  }
  return line.substr(0, keep);
}

std::string read_whole(const std::string& path) {
  std::string out;
  // O_NONBLOCK keeps the open from waiting for a writer on a FIFO. A file that cannot be opened
  // reads as empty, and a read error keeps what came before it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string_view trim_blank(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<uchar>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<uchar>(s.back()))) s.remove_suffix(1);
  return s;
}

bool equals_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<uchar>(a[i])) != std::tolower(static_cast<uchar>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  GlobMatcher m(pattern, pathname);
  auto t = reinterpret_cast<const uchar*>(text.data());
  return m.run(m.begin(), t, t + text.size()) == kMatch;
}

IgnoreRules IgnoreRules::parse(std::string_view text) {
  IgnoreRules rules;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_trailing_spaces(line);
    // An escaped "\#" is no comment: the "\" stays in the glob and matches a literal "#".
    if (line.empty() || line.front() == '#') continue;
    Rule rule;
    if (line.front() == '!') {
      rule.negated = true;
      line.remove_prefix(1);
    }
    if (!line.empty() && line.back() == '/') {
      rule.dir_only = true;
      line.remove_suffix(1);
    }
    // A line that was only "/" or "!" leaves no pattern.
    if (line.empty()) continue;
    // The test comes after the trailing "/" is cut, so "build/" still matches a folder named build
    // at any depth, while "doc/build" and "/build" are anchored.
    rule.anchored = line.find('/') != std::string_view::npos;
    if (line.front() == '/') line.remove_prefix(1);
    rule.glob = std::string(line);
    rules.add(std::move(rule));
  }
  return rules;
}

void IgnoreRules::add(Rule rule) {
  long index = static_cast<long>(rules_.size());
  // "\" counts as a wildcard here because an escaped name would not equal a path's name byte for
  // byte, so it needs wildmatch.
  if (!rule.anchored && !has_wildcard(rule.glob)) {
    Last& last = names_[rule.glob];
    (rule.dir_only ? last.dir : last.any) = index;
  } else {
    others_.push_back(rules_.size());
  }
  rules_.push_back(std::move(rule));
}

IgnoreRules IgnoreRules::read(const std::string& path) { return parse(read_whole(path)); }

Verdict IgnoreRules::match(std::string_view rel, bool is_dir) const {
  if (rules_.empty()) return Verdict::None;
  std::size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  long best = -1;
  if (!names_.empty()) {
    // A folder takes the later of the name's two lines, and a file takes only the line that
    // applies to any entry.
    auto it = names_.find(name);
    if (it != names_.end()) best = is_dir ? std::max(it->second.any, it->second.dir) : it->second.any;
  }
  // Only lines after best can override it. Example: "*.log" then "!keep.log": for "a/keep.log"
  // best is 1 and rule 0 is never tried, so the verdict is Keep. For "x.log" rule 0 matches, so it
  // is Ignore.
  for (auto i = others_.rbegin(); i != others_.rend() && static_cast<long>(*i) > best; ++i) {
    const Rule& r = rules_[*i];
    if (r.dir_only && !is_dir) continue;
    // Anchored rules match the whole relative path with stars stopping at "/". Other rules match
    // the last name only.
    if (r.anchored ? wildmatch(r.glob, rel, true) : wildmatch(r.glob, name, false)) {
      best = static_cast<long>(*i);
      break;
    }
  }
  if (best < 0) return Verdict::None;
  return rules_[static_cast<std::size_t>(best)].negated ? Verdict::Keep : Verdict::Ignore;
}

std::string config_excludes_file(std::string_view config, const std::string& home) {
  bool in_core = false;
  std::string found;
  // Each excludesFile key in a core section, in any case, replaces the value found before it, so
  // the last one counts. An empty value clears it.
  while (!config.empty()) {
    std::size_t nl = config.find('\n');
    std::string_view line = trim_blank(config.substr(0, nl));
    config.remove_prefix(nl == std::string_view::npos ? config.size() : nl + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      std::string_view section = trim_blank(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
      in_core = equals_nocase(section, "core");
      // "[core] excludesFile = x" on one line.
      line = close == std::string_view::npos ? std::string_view() : trim_blank(line.substr(close + 1));
      if (line.empty()) continue;
    }
    if (!in_core) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!equals_nocase(trim_blank(line.substr(0, eq)), "excludesfile")) continue;
    std::string_view raw = trim_blank(line.substr(eq + 1));
    std::string value;
    bool quoted = false;
    // Double quotes toggle quoting and are dropped. "\n" and "\t" become control characters, and
    // any other escaped byte stands for itself. "#" or ";" outside quotes ends the value.
    for (std::size_t i = 0; i < raw.size(); ++i) {
      char c = raw[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < raw.size()) {
        char e = raw[++i];
        value += e == 'n' ? '\n' : e == 't' ? '\t' : e;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        value += c;
      }
    }
    std::string_view v = trim_blank(value);
    found = std::string(v);
    // Example: with home "/home/u", "~/.ignore" becomes "/home/u/.ignore"; substr(1) keeps the
    // "/".
    if (found.rfind("~/", 0) == 0) found = home + found.substr(1);
  }
  return found;
}

std::string global_excludes_path() {
  const char* home_env = std::getenv("HOME");
  std::string home = home_env ? home_env : "";
  const char* xdg_env = std::getenv("XDG_CONFIG_HOME");
  std::string xdg = xdg_env && *xdg_env ? std::string(xdg_env) : home.empty() ? "" : home + "/.config";
  // The home file's setting wins. With no setting anywhere, the XDG default is returned whether it
  // exists or not.
  if (!home.empty()) {
    std::string path = config_excludes_file(read_whole(home + "/.gitconfig"), home);
    if (!path.empty()) return path;
  }
  if (!xdg.empty()) {
    std::string path = config_excludes_file(read_whole(xdg + "/git/config"), home);
    if (!path.empty()) return path;
    return xdg + "/git/ignore";
  }
  return {};
}

}  // namespace tarnel::search
