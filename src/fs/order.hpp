#pragma once
// The listing order of every back end (local, SFTP, FTP) and the raw-name
// order of folder walks.
#include <string>
#include <string_view>
#include <vector>

#include "fs/records.hpp"

namespace tarnel::fs {

// Byte order of two texts, the shorter first on a common prefix.
inline bool bytes_before(std::string_view a, std::string_view b) { return a < b; }

// Whether `a` sorts before `b` in a listing: folders first, then the
// names after full Unicode lower-casing (unicode::lower), in byte order.
bool compare_entries(const DirEntry& a, const DirEntry& b);

// Whether `a` sorts before `b` by its raw name in byte order (no folders
// first, no case folding).
bool compare_file_names(const DirEntry& a, const DirEntry& b);

// Stable sort by compare_entries (names equal in lower case keep their
// order), lower-casing each name once.
void sort_entries(std::vector<DirEntry>& entries);

}  // namespace tarnel::fs
