#include "fs/order.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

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
  // The lower-case names side by side in one buffer, each entry a small
  // record: a hundred thousand entries sort by memcmp on that buffer, with
  // no string moved and no entry looked up per comparison. The place in the
  // listing breaks ties, which makes the order stable.
  struct Keyed {
    std::uint64_t head;  // the key's first 8 bytes, big-endian, zero-padded
    std::size_t at;
    std::uint32_t size;
    std::uint32_t index;
    bool dir;
  };
  std::string keys;
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto key = unicode::lower(entries[i].name);
    std::uint64_t head = 0;
    for (std::size_t k = 0; k < 8; ++k) {
      head = (head << 8) | (k < key.size() ? static_cast<unsigned char>(key[k]) : 0u);
    }
    keyed.push_back({head, keys.size(), static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(i),
                     entries[i].is_dir});
    keys += key;
  }
  const char* base = keys.data();
  std::sort(keyed.begin(), keyed.end(), [base](const Keyed& x, const Keyed& y) {
    if (x.dir != y.dir) return x.dir;
    // Heads that differ order the keys as their bytes do.
    if (x.head != y.head) return x.head < y.head;
    std::string_view kx(base + x.at, x.size), ky(base + y.at, y.size);
    if (kx != ky) return bytes_before(kx, ky);
    return x.index < y.index;
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (auto& k : keyed) sorted.push_back(std::move(entries[k.index]));
  entries = std::move(sorted);
}

}  // namespace tarnel::fs
