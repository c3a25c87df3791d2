#pragma once
// Where a command's files live: the local disk, an SFTP connection or an FTP
// connection, as named by the `protocol` and `conn` arguments of a command.
#include <cstdint>
#include <optional>
#include <string>

namespace tarnel {

struct Emplacement {
  enum class Kind { Local, Sftp, Ftp };
  Kind kind = Kind::Local;
  std::uint32_t conn = 0;  // meaningful for Sftp and Ftp only
};

// "local" (whatever `conn` holds), "sftp" or "ftp" with a connection id; any
// other protocol, or a remote one without `conn`, throws "Emplacement inconnu".
Emplacement parse_emplacement(const std::string& protocol, std::optional<std::uint64_t> conn);

}  // namespace tarnel
