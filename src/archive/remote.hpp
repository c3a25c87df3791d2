#pragma once
// Unpacking an archive on an SFTP server: a shell script run over the
// connection, and the reading of what it printed.
#include <string>

namespace tarnel::archive {

// The script that unpacks the server file `path` next to itself and prints
// "TARNEL-OK:" and the name it made. Throws CommandError("Format d'archive
// non pris en charge") for a name of no known kind.
std::string remote_unzip(const std::string& path);

// The server path made, from the script's output; throws CommandError with
// the last line of the output, or a fixed text when it printed nothing.
std::string remote_unzip_answer(const std::string& path, const std::string& output);

}  // namespace tarnel::archive
