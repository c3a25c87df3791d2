#pragma once
// Writing the program's data files (lib/data_file.hpp) and cleaning their
// folder at start-up.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace tarnel::fs {

// Replaces the data file `name` with `text` as every local file is replaced
// (StagedFile): a link there is written through to the file it names and
// stays a link, the new text fills a temporary file beside that file, held
// while it fills, flushed and renamed over it; the file keeps its owner,
// group and permission bits, a new one gets `new_mode`. The data folder is
// made (0700) when missing. The caller holds the file's DataFileLock when it
// read the file first. Throws CommandError with the system's text.
void replace_data_file(const std::string& name, const std::string& text, mode_t new_mode = 0600);

// Whether `name` is a temporary name the program gives its files in the
// data folder: a staged name (".tarnel-….part"), and the names earlier
// versions gave their writes (".clients.json.1a2b3c4d5e6f") and the copies
// of the take-over (".clients.json.reprise-Ab12Cd").
bool is_data_temp_name(std::string_view name);

// At start-up: removes from the data folder and its panel folder the
// temporary files (is_data_temp_name, regular files only, never through a
// link) that no process holds: neither locked (the program holds its own
// while they fill) nor open in any process this one may look at (a copy of
// an earlier version, which took no lock). Reads a bounded number of
// entries. Failures are ignored.
void clean_data_folder();

}  // namespace tarnel::fs
