#pragma once
// Local copies of remote files: a client's remote file copied into
// "ouverts/<label folder>/<remote path>" of the application's cache folder,
// for the features that need a real file on the local disk (opening it with
// another application, archives, previews).
#include <filesystem>
#include <string>

#include "apercu/emplacement.hpp"

namespace tarnel {

class App;

// Where the copy of `remote` for the client labelled `label` lives below
// `cache` (the application's cache folder): "ouverts", the label made fit
// for a folder name ("." and ".." as "_", so no label leaves "ouverts"),
// then the remote path's parts. "." parts and empty parts are dropped; a
// ".." part, a NUL byte or a path that names no file throws
// CommandError("Chemin invalide"). The result always lies inside the
// label's folder.
std::filesystem::path local_copy_path(const std::filesystem::path& cache, const std::string& label,
                                      const std::string& remote);

// The local path of a file: a local path is answered unchanged and nothing
// is copied; a remote file is downloaded into its copy (folders made as
// needed, an earlier copy replaced once the new one is whole) and the copy's
// path answered. The download is written as it arrives, in 256 KiB steps,
// never held whole, into a temporary file beside the copy that a failure
// removes; an earlier copy stays as it was until then. Blocks: run it
// on the blocking pool. Throws CommandError with the text for the user.
std::filesystem::path fetch_remote_local(App& app, const Emplacement& where, const std::string& label,
                                         const std::string& path);

}  // namespace tarnel
