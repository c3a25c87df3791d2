#pragma once
// Client lists of other tools and of this program: the kind of a file is
// recognised by its content (property lists of the Nova editor, FileZilla's
// site manager, this program's exported list, an SSH configuration), every
// entry understood becomes a `Client`; FileZilla passwords come along for
// the credential store.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "import/clients.hpp"

namespace tarnel {

struct ParsedImport {
  std::vector<Client> clients;
  std::vector<std::pair<std::string, std::string>> passwords;  // client id, password
};

// Reads a file and chooses its reader. Throws CommandError with the texts of
// the import ("Format Nova inattendu", "FileZilla : XML illisible (…)", …).
ParsedImport parse_import_file(const std::string& path);
// The same on the file's bytes.
ParsedImport parse_import_bytes(std::string_view data);

// The readers on their own (for tests and fuzzing). They throw CommandError.
ParsedImport parse_nova(std::string_view data);
ParsedImport parse_filezilla_text(const std::string& text);

// The folder path held by a macOS bookmark, or nothing.
std::optional<std::string> bookmark_path(std::string_view data);

// The path of a FileZilla "RemoteDir" value ("1 0 4 home 4 user" → "/home/user").
std::string filezilla_path(std::string_view remote_dir);

void register_import_commands(CommandTable& table);

}  // namespace tarnel
