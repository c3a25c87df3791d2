/*
 * Checks whether a word names an executable: directly when it holds a slash, else in each
 * colon-separated search-path folder in order, stopping at the first regular file with execute
 * permission.
 */
#include "platform/path_search.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarnel::platform {

namespace {

bool is_program(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // AT_EACCESS checks with the effective user and group IDs, as exec would, not the real ones.
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

bool program_exists(std::string_view word, std::string_view search_path) {
  if (word.empty() || word.find('\0') != std::string_view::npos) return false;
  if (word.find('/') != std::string_view::npos) return is_program(std::string(word));
  std::size_t pos = 0;
  for (;;) {
    std::size_t colon = search_path.find(':', pos);
    auto folder = search_path.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    std::string candidate = folder.empty() ? std::string(word) : std::string(folder) + "/" + std::string(word);
    if (is_program(candidate)) return true;
    if (colon == std::string_view::npos) return false;
    pos = colon + 1;
  }
}

}  // namespace tarnel::platform
