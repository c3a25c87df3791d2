#pragma once
// File information: what one local or remote path is.
#include <string>

#include "lib/json.hpp"

namespace tarnel {

struct FtpSession;

// The FileInfo record of a local path, following links; throws the system's
// error text when the path cannot be examined.
Json local_file_info(const std::string& path);

// The FileInfo record of an FTP path, from the entry of that name in its
// parent folder's listing (the first one, in the server's order), and for a
// folder the number of entries of a second listing. Holds the session's lock
// for both listings; blocks on the network. Throws CommandError.
Json ftp_file_info(FtpSession& s, const std::string& path);

}  // namespace tarnel
