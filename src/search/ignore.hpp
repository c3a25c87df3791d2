#pragma once
// Ignore files (".gitignore", ".ignore", a repository's "info/exclude", the
// user's global excludes file) read with git's rules, and git's glob matcher.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnel::search {

// Git's glob matching ("wildmatch"): "*" and "?" never match "/" when
// `pathname` holds, "**" as a whole path component matches across folders,
// "[...]" sets with ranges, "!"/"^" negation and "[:class:]" names, "\"
// escapes the next character. Bytes are compared as they are (no case
// folding, no decoding).
bool wildmatch(std::string_view pattern, std::string_view text, bool pathname);

// What the rules of one ignore file say about a path.
enum class Verdict { None, Ignore, Keep };

// The rules of one ignore file. A later line overrides an earlier one.
class IgnoreRules {
 public:
  // Lines as git reads them: blank lines and "#" comments skipped, trailing
  // spaces dropped unless escaped with "\", a leading "!" negates, a trailing
  // "/" limits the rule to folders, a "/" elsewhere anchors the rule to the
  // file's folder (a leading one is dropped), otherwise the rule matches the
  // last name of the path at any depth.
  static IgnoreRules parse(std::string_view text);
  // The rules of the file at `path`; none when it cannot be read.
  static IgnoreRules read(const std::string& path);

  bool empty() const { return rules_.empty(); }
  std::size_t size() const { return rules_.size(); }

  // `rel` is the path relative to the folder the rules belong to, with "/"
  // between names and no leading "/".
  Verdict match(std::string_view rel, bool is_dir) const;

 private:
  struct Rule {
    std::string glob;
    bool negated = false;
    bool dir_only = false;
    bool anchored = false;
  };
  void add(Rule rule);

  std::vector<Rule> rules_;
  // Rules that are one plain name (no wildcard, no "/"): the last line of
  // each name, for any entry and for folders only (-1 when none).
  struct Last {
    long any = -1;
    long dir = -1;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Last, NameHash, std::equal_to<>> names_;
  std::vector<std::size_t> others_;  // indexes of every other rule, in order
};

// The global excludes file of the user: git's `core.excludesFile` from
// "~/.gitconfig", else from "$XDG_CONFIG_HOME/git/config" (or
// "~/.config/git/config"); without one, "$XDG_CONFIG_HOME/git/ignore" (or
// "~/.config/git/ignore"). Empty when there is no home.
std::string global_excludes_path();

// The value of `core.excludesFile` in the text of a git configuration file,
// "~/" expanded with `home`; empty when the file sets none.
std::string config_excludes_file(std::string_view config, const std::string& home);

}  // namespace tarnel::search
