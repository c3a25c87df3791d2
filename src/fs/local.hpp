#pragma once
// The local file service: the bodies of the local file commands, also called
// by the assistant server's tools on a client's local folder. Every failure
// throws CommandError with the text the page shows (the system's error text
// for failures of the system).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/posix.hpp"
#include "fs/records.hpp"

namespace tarnel::fs {

// The user's home folder; "Dossier personnel introuvable" when unknown.
std::string home_dir();

// Milliseconds since 1970 of the path's modification time (links followed).
std::uint64_t modified_ms(const std::string& path);

// The folder's entries (without "." "..", ".DS_Store" and the program's own
// temporary files) in the listing order.
std::vector<DirEntry> list_local_dir(const std::string& path);

// The entries of the named files of a folder that exist (links included,
// broken ones too), as list_local_dir gives them, in the order of `names`;
// names that are gone, that the listing leaves out or that are no single
// name ("", ".", "..", a "/" in it) give nothing. At most kMaxNamedEntries
// names.
inline constexpr std::size_t kMaxNamedEntries = 10000;
std::vector<DirEntry> list_local_entries(const std::string& path, const std::vector<std::string>& names);

// A whole file for the editor ("TROP_GROS:{size}" over 20 MiB).
FileContent read_local_file(const std::string& path);

// A whole file's bytes for a viewer (refused over 100 MiB).
std::string read_local_bytes(const std::string& path);

inline constexpr const char* kOutsideRootText = "Fichier hors du dossier de l'aperçu";

// The bytes of a file that a preview of a document refers to: once its links
// are resolved, `path` must name a regular file inside `root` (its links
// resolved too) of at most `limit` bytes. Anything else throws, before any
// byte is read: kOutsideRootText, kSpecialFileText, `too_big` or the system's
// error text.
std::string read_local_inside(const std::string& root, const std::string& path, std::uint64_t limit,
                              const char* too_big);

// The same file opened (checked as read_local_inside checks it) rather than
// read, for answers that hand it over in pieces.
OpenFile open_local_inside(const std::string& root, const std::string& path);

// The first (`fin` false) or last (`fin` true) MiB of a file, cut to whole
// lines when it does not hold the whole file.
FilePart read_local_part(const std::string& path, bool fin);

// Saves `content` in `encoding`; refuses with "CONFLIT" when the file exists
// and its modification time differs from `expected_mtime`. Writes a temporary
// file beside the file (beside a symbolic link's target), flushes it to the
// device and renames it over the file. Returns the new modification time.
std::uint64_t write_local_file(const std::string& path, const std::string& content,
                               const std::string& encoding,
                               std::optional<std::uint64_t> expected_mtime);

// Creates an empty file where nothing exists yet.
void create_local_file(const std::string& path);

// Creates one folder (not its parents).
void create_local_dir(const std::string& path);

// Renames `from` to `to`; refuses with "Un élément porte déjà ce nom." when
// something is already at `to`.
void rename_local(const std::string& from, const std::string& to);

// Moves a file or folder to the user's trash.
void delete_local(const std::string& path);

}  // namespace tarnel::fs
