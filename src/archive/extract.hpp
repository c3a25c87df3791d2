#pragma once
// Unpacking an archive on the local disk: into a hidden temporary folder
// inside the destination, then the single top-level item (or the folder
// itself, named after the archive) moved to a free name beside it.
#include <string>
#include <string_view>

namespace tarnel::archive {

// Unpacks the local file `archive` (kind and stem taken from `kind_path`)
// into `dest_dir`; answers the path it made. Throws CommandError.
std::string archive_list_extract(const std::string& archive, const std::string& kind_path,
                                 const std::string& dest_dir);

// The first name among `name`, "{base} 2{ext}", "{base} 3{ext}", ... under
// which nothing (not even a dangling link) exists in `dir`.
std::string free_name(const std::string& dir, const std::string& name);

// The entry path of a tar member made relative: empty and "." components
// dropped; nothing when a ".." component is present, the path begins with a
// drive ("C:/x", "C:\x", "C:x") or nothing is left.
std::string safe_member_path(std::string_view path);

// Whether a member's name begins with a drive letter and ":".
bool starts_with_drive(std::string_view name);

}  // namespace tarnel::archive
