/*
 * Builds the plans a transfer carries out: local sources walked on disk into a flat list of folder
 * and file items, remote listings given local destinations under a target, and the totals of a
 * plan. LocalWalk recurses depth first and pushes each folder before its entries, so following a
 * plan in order creates every folder before anything goes into it. transfer_plan_remote strips the
 * folder holding the source from each listed path and drops any path that would climb out of the
 * target. source_fault and sources_from_json read the "sources" argument, the first checking each
 * record and the second then trusting it.
 */
#include "transfert/plan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <utility>

#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/strict_json.hpp"

namespace tarnel {

namespace {

// Both fields are marked required; the list is built once, on first use, and shared by every call.
const std::vector<strict_json::Field>& source_fields() {
  static const std::vector<strict_json::Field> fields = {
      {"path", strict_json::Field::Type::Text, true},
      {"is_dir", strict_json::Field::Type::Bool, true},
  };
  return fields;
}

// A device and inode pair names a folder whatever path reached it, so a link back to a folder
// being walked is caught even under another name.
struct FolderId {
  dev_t dev;
  ino_t ino;
  bool operator==(const FolderId&) const = default;
};

struct LocalWalk {
  const std::string& target;
  std::vector<TransferItem>& items;
  std::vector<FolderId> open_folders;  // the folders on the current walk path

  // `rel` is the path under `target`: for source "/home/a/docs" it starts as "docs", and its entry
  // "x.txt" gets the destination target + "/docs/x.txt".
  void walk(const std::string& path, const std::string& rel) {
    struct stat st {};
    // stat follows links, so a link to a folder is walked as that folder and a link to a file is
    // planned with the size of the file.
    if (::stat(path.c_str(), &st) != 0) throw CommandError(path + " : " + os_error_text(errno));
    std::string destination = join_slash(target, rel);
    if (!S_ISDIR(st.st_mode)) {
      // Anything that is not a folder, a device or a pipe included, becomes a file item with the
      // size stat gave.
      items.push_back({path, destination, static_cast<std::uint64_t>(st.st_size), false});
      return;
    }
    FolderId id{st.st_dev, st.st_ino};
    // A link back to a folder being walked would recurse without end.
    if (std::find(open_folders.begin(), open_folders.end(), id) != open_folders.end()) return;
    items.push_back({path, destination, 0, true});
    // The names are gathered in their own block so the folder's handle is closed before the
    // recursion below, leaving one handle open at a time however deep the walk goes.
    std::vector<std::string> names;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
      if (!dir) throw CommandError(os_error_text(errno));
      while (dirent* e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || name == ".DS_Store") continue;
        names.push_back(std::move(name));
      }
    }
    // Sorting puts the plan in byte order of the names, whatever order readdir returned them in.
    std::sort(names.begin(), names.end());
    // Only the folders on the current path are held; popping afterwards lets a folder reached
    // again by a separate path be walked again, since that cannot loop.
    open_folders.push_back(id);
    for (const auto& name : names) walk(join_slash(path, name), rel + "/" + name);
    open_folders.pop_back();
  }
};

// Whether a relative remote path, joined under a folder, stays inside it.
bool stays_inside(const std::string& rest) {
  // Running while `pos <= size` also checks the last component, including an empty one after a
  // trailing "/": "docs/../x" gives false, "docs/a/" gives true.
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    auto next = rest.find('/', pos);
    if (next == std::string::npos) next = rest.size();
    std::string_view comp(rest.data() + pos, next - pos);
    if (comp == ".." || comp.find('\0') != std::string_view::npos) return false;
    pos = next + 1;
  }
  return true;
}

}  // namespace

std::string join_slash(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::optional<std::string> source_fault(const Json& v) {
  try {
    strict_json::read_record(strict_json::from_json(v), source_fields(), false);
    return std::nullopt;
  } catch (const strict_json::Error& e) {
    return std::string(e.what());
  }
}

std::vector<Source> sources_from_json(const Json& list) {
  std::vector<Source> out;
  // at() and get() throw on a missing key or a wrong type, so the list must have passed
  // source_fault first.
  for (const auto& v : list) out.push_back({v.at("path").get<std::string>(), v.at("is_dir").get<bool>()});
  return out;
}

std::vector<TransferItem> transfer_plan_local(const std::vector<Source>& sources, const std::string& target) {
  std::vector<TransferItem> items;
  LocalWalk walk{target, items, {}};
  // Each source is planned under its base name: "/a/b/" lands at target/b.
  for (const auto& s : sources) walk.walk(s.path, base_name(s.path));
  return items;
}

std::vector<TransferItem> transfer_plan_remote(std::vector<TransferItem> listing, const std::string& source,
                                               const std::string& target) {
  // For source "/srv/data/", trimmed is "/srv/data" and parent "/srv"; the listed
  // "/srv/data/f.txt" then leaves rest "data/f.txt" and goes to target/data/f.txt. A source with
  // no "/" has an empty parent.
  std::string trimmed = source;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  auto slash = trimmed.rfind('/');
  const std::string parent = slash == std::string::npos ? std::string() : trimmed.substr(0, slash);
  std::vector<TransferItem> out;
  out.reserve(listing.size());
  for (auto& item : listing) {
    std::string_view rest = item.source;
    // The comparison is on text only: an item that does not start with the parent keeps its whole
    // path, less its leading "/".
    if (rest.substr(0, parent.size()) == parent) rest.remove_prefix(parent.size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // The source folder's own item may keep the "/" it was given with.
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (!stays_inside(std::string(rest))) continue;
    // An item whose path is the parent itself leaves an empty rest and maps to `target`.
    item.destination = rest.empty() ? target : join_slash(target, std::string(rest));
    out.push_back(std::move(item));
  }
  return out;
}

// Folders are skipped, so a size a server gave for a folder never counts; each other item adds its
// `size` field and one file.
PlanTotals plan_totals(const std::vector<TransferItem>& plan) {
  PlanTotals t;
  for (const auto& i : plan) {
    if (i.is_dir) continue;
    t.total += i.size;
    ++t.files_total;
  }
  return t;
}

}  // namespace tarnel
