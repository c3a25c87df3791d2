#pragma once
// The clean-up of what copies killed before their end left in a folder on an
// FTP server: the program's temporary files, and its private folders with
// the temporary files in them, left more than fs::kServerLeftoverAge ago (a
// copy of another window or program may still be filling a younger one; no
// lock tells it there). Regular files and folders of those names only; old
// files set aside are never removed (one may hold the only copy of a file).
//
// Ages are judged on the server's own clock: the first clean-up of a
// connection that finds candidates stores an empty file of a temporary name
// in the folder, asks its time (MDTM, else MLST) and removes it, and keeps
// the difference with this machine's clock. Where that cannot be learnt,
// nothing is removed. A private folder is judged by the files in it (the
// one an upload fills changes, the folder does not), an empty one by its
// own time. What an upload of this process is using (fs::LiveName) is never
// a leftover, whatever its age.
//
// It rides on listings made anyway, never on one of its own: a transfer's
// upload lists a folder before its first file goes there (the listing also
// tells it what the folder holds), and the page's listing of a folder
// (ftp_list) shows it without them. A save lists nothing: its time never
// grows with its folder, which may hold a hundred thousand entries.
#include <functional>
#include <string>
#include <vector>

#include "ftp/listing.hpp"
#include "ftp/transfer_ops.hpp"

namespace tarnel::ftp {

// Removes the leftovers among `entries`, the listing of `folder`; hands the
// name of each one removed to `removed`. Failures are ignored.
void sweep_leftovers(Connection& c, const std::string& folder, const std::vector<FtpListEntry>& entries,
                     const std::function<void(const std::string&)>& removed = {});

// Lists `folder` into `into` (its entries' kinds, and `listed`) and removes
// the leftovers there. A folder that cannot be listed leaves `into` as it
// was, not `listed`.
void list_and_clean(Connection& c, const std::string& folder, FtpUploads::Folder& into);

}  // namespace tarnel::ftp
