#pragma once
// File information: what one local or remote path is.
#include <string>

#include "lib/json.hpp"

namespace tarnel {

// The FileInfo record of a local path, following links; throws the system's
// error text when the path cannot be examined.
Json local_file_info(const std::string& path);

}  // namespace tarnel
