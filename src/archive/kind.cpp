/*
 * Recognises an archive from the last part of its path alone: the name is lower-cased and tried
 * against a fixed suffix table, and the first matching row gives the kind, the compression and the
 * stem. Compound suffixes such as ".tar.gz" sit before the shorter ones they end with, so
 * "x.tar.gz" is a gzip tar and not a single gzip file.
 */
#include "archive/kind.hpp"

#include "lib/unicode.hpp"

namespace tarnel::archive {

namespace {

struct Row {
  std::string_view suffix;
  Kind kind;
  Compression compression;
};

// Tried in this order: the first that ends the name wins.
constexpr Row kRows[] = {
    {".tar.gz", Kind::Tar, Compression::Gzip},        {".tgz", Kind::Tar, Compression::Gzip},
    {".tar.bz2", Kind::Tar, Compression::Bzip2},      {".tbz2", Kind::Tar, Compression::Bzip2},
    {".tbz", Kind::Tar, Compression::Bzip2},          {".tar.xz", Kind::Tar, Compression::Xz},
    {".txz", Kind::Tar, Compression::Xz},             {".tar", Kind::Tar, Compression::None},
    {".zip", Kind::Zip, Compression::None},           {".gz", Kind::SingleFile, Compression::Gzip},
    {".bz2", Kind::SingleFile, Compression::Bzip2},   {".xz", Kind::SingleFile, Compression::Xz},
};

}  // namespace

std::optional<KindOf> archive_kind(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string lower = unicode::lower(name);
  for (const auto& r : kRows) {
    // The suffix must be strictly shorter than the name, so a bare ".zip" or ".tar.gz" is not
    // recognised.
    if (lower.size() > r.suffix.size() && lower.ends_with(r.suffix)) {
      // The stem is cut from the name as given, not from its lower-cased copy: "Backup.TAR.GZ"
      // gives "Backup".
      std::string stem(name.substr(0, name.size() >= r.suffix.size() ? name.size() - r.suffix.size() : 0));
      return KindOf{r.kind, r.compression, std::move(stem)};
    }
  }
  return std::nullopt;
}

}  // namespace tarnel::archive
