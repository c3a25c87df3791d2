#pragma once
// Opening a file, local or remote, with the application the desktop
// associates with it, and the list of applications offered for a file.
#include <filesystem>
#include <string>

namespace tarnel {

class CommandTable;

// The sample file that stands for a remote file's type in `cache`:
// "types/exemple.<extension>" ("txt" for a name without "."); made empty
// when missing, an existing one left untouched. Throws CommandError with the
// system's text.
std::filesystem::path ensure_type_sample(const std::filesystem::path& cache, const std::string& remote_path);

// "open_external" and "apps_for".
void register_open_commands(CommandTable& t);

}  // namespace tarnel
