#pragma once
// A parallel walk of a local folder tree that honours ignore files the way
// git does, with ".ignore" files on top:
// - ".gitignore" files count only inside a git work tree (a folder holding
//   ".git", or one below it), as do the repository's "info/exclude" and the
//   user's global excludes file; ".ignore" files count everywhere and win
//   over the git rules; the rules of a deeper folder win over those above;
// - the ignore files of the root's parent folders count too;
// - hidden entries are walked, except the program's own temporary files;
//   symbolic links are reported, never followed;
// - folders on another file system than the root's are not entered.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarnel::search {

// One entry below the root, handed to the visitor.
struct WalkEntry {
  std::string_view path;  // the root as given, joined with `rel`
  std::string_view rel;   // relative to the root, "/" between names
  enum class Kind { File, Dir, Link, Other } kind;
  unsigned worker;        // index of the calling thread, below WalkOptions::threads
};

struct WalkOptions {
  unsigned threads = 1;
  // Entries whose name this refuses are neither visited nor entered.
  std::function<bool(std::string_view name)> accept_name;
};

// Walks `root` with `options.threads` threads and calls `visit` for every
// entry that no ignore rule leaves out (folders before their contents,
// otherwise in no fixed order, from several threads at once). `visit`
// returning false ends the walk: every thread stops at its next entry. A root
// that is not a readable folder gives no entry; folders that cannot be read
// are skipped.
void walk(const std::string& root, const WalkOptions& options,
          const std::function<bool(const WalkEntry&)>& visit);

}  // namespace tarnel::search
