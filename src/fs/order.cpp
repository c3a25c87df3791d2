#include "fs/order.hpp"

#include <algorithm>
#include <cstddef>

#include "lib/unicode.hpp"

namespace tarnel::fs {

bool compare_entries(const DirEntry& a, const DirEntry& b) {
  if (a.is_dir != b.is_dir) return a.is_dir;
  return bytes_before(unicode::lower(a.name), unicode::lower(b.name));
}

bool compare_file_names(const DirEntry& a, const DirEntry& b) {
  return bytes_before(a.name, b.name);
}

void sort_entries(std::vector<DirEntry>& entries) {
  struct Keyed {
    std::string key;
    std::size_t index;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    keyed.push_back({unicode::lower(entries[i].name), i});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& x, const Keyed& y) {
    bool dx = entries[x.index].is_dir, dy = entries[y.index].is_dir;
    if (dx != dy) return dx;
    return bytes_before(x.key, y.key);
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& k : keyed) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace tarnel::fs
