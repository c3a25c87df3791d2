#pragma once
// A private folder of the program's own on an FTP server, for the new
// content of a file that others may not read.
//
// FTP gives no mode when it creates a file, and a file narrowed after it was
// made is narrowed too late: a reader who opened it while it was open keeps
// reading what is written into it later. A folder that no one else may enter
// keeps anyone from opening what is stored in it, whatever its mode. So the
// folder is made (MKD), narrowed to 0700 (SITE CHMOD) and its mode read back
// (MLST's "unix.mode", asked for with OPTS MLST where the server does not
// give it unasked, else the "." line of LIST -a) before the first byte is
// stored there; the file is renamed out of it into place. A server where any
// of these steps is refused, or that does not show the mode it gave, gets no
// such folder (the one made is removed again): the file is written in place.
#include <cstdint>
#include <optional>
#include <string>

#include "fs/staged_file.hpp"
#include "ftp/ftp_client.hpp"

namespace tarnel::ftp {

// What a connection has learnt of the server's answers to these steps.
struct PrivateFolderSupport {
  bool mlst_mode_asked = false;  // OPTS MLST with "unix.mode" sent (once)
};

// Makes a private folder in `folder`; answers its path, or none when the
// server does not let it be made and checked private. Throws ClientError
// when the connection fails. `hold`, when given, keeps its name from the
// clean-ups of this process from before it is made.
std::optional<std::string> make_private_folder(Connection& c, const std::string& folder,
                                               PrivateFolderSupport& support, fs::LiveName* hold = nullptr);

// The permission bits (07777) the server shows for the folder `path`; none
// when it tells nothing. Throws ClientError when the connection fails.
std::optional<std::uint32_t> folder_mode(Connection& c, const std::string& path, PrivateFolderSupport& support);

// The "unix.mode" fact of an MLST reply; none without one.
std::optional<std::uint32_t> unix_mode_of_mlst(const Reply& r);

}  // namespace tarnel::ftp
