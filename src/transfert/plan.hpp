#pragma once
// What a transfer plans before it copies: its sources, the flat list of
// folders to create and files to copy, in the order they are carried out
// (every folder before what it holds), and its totals.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "transfert/records.hpp"

namespace tarnel {

// One entry of a transfer plan.
struct TransferItem {
  std::string source;       // full source path
  std::string destination;  // filled by the transfers before the copy
  std::uint64_t size = 0;   // bytes
  bool is_dir = false;
  bool size_known = true;   // false: a remote file whose server gave no size
  // The permission bits a server listed for a remote file (a download's
  // new local file is made with them, less the umask); none when unknown.
  std::optional<std::uint32_t> mode;

  // The size a server announced for a remote file, none when it gave none.
  std::optional<std::uint64_t> announced() const {
    return size_known ? std::optional<std::uint64_t>(size) : std::nullopt;
  }
};

// One element of the "sources" argument: a local path for uploads and local
// copies, a remote one for downloads. `is_dir` is what the page knows.
struct Source {
  std::string path;
  bool is_dir = false;
};

// The reader's text when `v` is not a Source (both keys required, right
// types, other keys ignored); nothing when it is one.
std::optional<std::string> source_fault(const Json& v);
// The sources of a list already accepted by source_fault.
std::vector<Source> sources_from_json(const Json& list);

// The plan of local sources copied into `target` (a remote folder for an
// upload, a local one for a local copy): each source under its base name,
// folders walked depth first with their entries in byte order of the names,
// links followed (a link back to a folder being walked is skipped),
// ".DS_Store" left out. Throws CommandError: "{path} : {system text}" when a
// path cannot be read, the system text alone when a folder cannot be listed.
std::vector<TransferItem> transfer_plan_local(const std::vector<Source>& sources, const std::string& target);

// The destinations of a listed remote source (`listing`: items with empty
// destinations, `source`: the source's remote path) under the local folder
// `target`: each item's path relative to the folder holding the source.
// Items whose destination would leave `target` are left out.
std::vector<TransferItem> transfer_plan_remote(std::vector<TransferItem> listing, const std::string& source,
                                               const std::string& target);

struct PlanTotals {
  std::uint64_t total = 0;        // sizes of the files (a server's size of a folder is no data)
  std::uint64_t files_total = 0;  // items that are not folders
};
PlanTotals plan_totals(const std::vector<TransferItem>& plan);

// "{}{}" when `folder` ends with "/", else "{}/{}".
std::string join_slash(const std::string& folder, const std::string& name);

}  // namespace tarnel
