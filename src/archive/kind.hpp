#pragma once
// What kind of archive a file is, recognised from its name alone.
#include <optional>
#include <string>
#include <string_view>

namespace tarnel::archive {

enum class Kind { Zip, Tar, SingleFile };
enum class Compression { None, Gzip, Bzip2, Xz };

struct KindOf {
  Kind kind;
  Compression compression;
  std::string stem;  // the file name without its suffix, in the path's letter case
};

// The last "/"-separated part of the path (the whole path without "/"),
// lower-cased, is matched against the known suffixes in a fixed order; a
// suffix must be strictly shorter than the name. Nothing when none matches.
std::optional<KindOf> archive_kind(std::string_view path);

}  // namespace tarnel::archive
