#include "lib/path_text.hpp"

#include <climits>

#include "lib/command.hpp"
#include "lib/unicode.hpp"

namespace tarnel {

void check_path_text(std::string_view path) {
  // PATH_MAX counts the final NUL.
  if (path_holds_nul(path) || path.size() >= PATH_MAX || !unicode::valid_utf8(path)) {
    throw CommandError(kInvalidPathText);
  }
}

}  // namespace tarnel
