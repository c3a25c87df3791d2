#pragma once
// The clean-up of a folder on a server: the temporary files that earlier
// copies left there (a crash, a lost connection) go once they are more than
// a day old by the server's clock (none when that clock is not known); only
// regular files with the program's temporary names that no upload of this
// process is filling, never a link, a folder or an old file set aside. The
// folders of the check of other names that a cut left go too (their extra
// name first), at any age.
//
// It runs on a thread of its own, started by the first upload into the
// folder once its own temporary file is made, and never delays a save: its
// listing keeps one READDIR in flight and sends none while a save of the
// connection runs (2 s at most each time), so that the saves' requests never
// wait behind it on the server, and it reads a bounded number of entries.
// Only the end of a transfer waits for it (UploadFolders::wait_sweeps); a
// save does not.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "sftp/sftp_client.hpp"

namespace tarnel::sftp {

struct UploadFolders;

// The entries a clean-up looks at, at most.
inline constexpr std::size_t kSweepEntries = 10000;

// Starts the clean-up of `folder` (with its final "/"). `ours`, the
// temporary file of the upload that starts it, is left alone; `now`, the
// server's time when known (else that of `ours` in the listing).
void start_folder_sweep(const std::shared_ptr<SftpClient>& c, const std::shared_ptr<UploadFolders>& folders,
                        const std::string& folder, const std::string& ours, std::optional<std::uint64_t> now);

}  // namespace tarnel::sftp
