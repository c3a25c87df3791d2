#pragma once
// Where a replacement of a local file works: the folder of the file, opened
// once, component by component, each relative to the one before it, and the
// file's name in it. Every later step (the temporary file, the copy of the
// old bytes, the rename, the clean-up) acts relative to that descriptor, so
// a folder of the path swapped for a link meanwhile can never make the
// program write anywhere else.
//
// Links met on the way are followed under two rules:
// - in a folder that everyone may write to and that has the sticky bit, a
//   link is followed only when it belongs to this process's user or to the
//   folder's owner (the system's own rule for its users);
// - a link to a folder that belongs to another user than this process's
//   and root is followed only when the folder it ends at belongs to that
//   same user: another user's link cannot lead the program into a folder
//   that user does not own.
#include <sys/stat.h>

#include <optional>
#include <string>

#include "fs/posix.hpp"

namespace tarnel::fs {

struct LocalPlace {
  UniqueFd folder;          // the folder (O_PATH)
  struct stat folder_st {};  // what it was when opened
  std::string folder_path;  // its path, without links
  std::string name;         // the file's name in it

  std::string path() const;
};

// Opens the folder `path` names (absolute, or relative to the working
// folder). Throws CommandError: the system's text (a missing folder, a file
// on the way), or the text of a link that is not followed.
LocalPlace open_folder(const std::string& path);

// The place of the file `path` names. `follow_links`: a chain of links at
// the last component is followed to the file it ends at (the name a
// dangling link gives, for a file to create), the links staying links;
// else the last component is taken as it is. None when the path (or the
// chain) ends at no file name ("x/.."). Throws CommandError as open_folder,
// and for a loop of links.
std::optional<LocalPlace> resolve_place(const std::string& path, bool follow_links);

// Whether `place`'s folder is still the one its path names. False when it
// was moved or replaced, a link standing for it now.
bool still_in_place(const LocalPlace& place);

// "Le dossier « {folder} » a changé pendant l'enregistrement (remplacé ou
// déplacé) : {what}" — the end of a replacement whose folder changed
// under it.
std::string folder_changed_text(const std::string& folder, const std::string& what);

}  // namespace tarnel::fs
