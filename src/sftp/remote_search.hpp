#pragma once
// Text search on a server: the shell line that runs rg (or grep when the
// server has no rg) below a folder, and the parser of its output lines.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "search/search.hpp"

namespace tarnel::sftp {

// The search line for `root`: enters the folder (status 2 and no output when
// it cannot), searches "." with rg, else grep, the pattern fixed unless
// `regex`, ".git" and "node_modules" left out, and keeps the first `limit`
// output lines. The search program's messages are discarded.
std::string remote_search_command(const std::string& root, const std::string& pattern, bool regex,
                                  std::size_t limit);

// The same search with the search program's messages left on standard
// error, for callers that tell a failed search from one without matches.
// Once inside the folder, the line writes kSearchErrorMark on a line of its
// own to standard error, so that what a login prints there is told apart.
inline constexpr const char* kSearchErrorMark = "--tarnel-recherche--";
std::string remote_search_command_with_errors(const std::string& root, const std::string& pattern, bool regex,
                                              std::size_t limit);

// The search program's messages in the standard error of that line: what
// follows the mark's line (empty when the mark is missing).
std::string search_errors(std::string_view err);

// One output line "./path:line:text": the hit below `root`, or nothing when
// the line has no ":" or its line part is not an unsigned 32-bit number.
std::optional<search::SearchHit> parse_grep_line(const std::string& root, std::string_view line);

// Every line of the output ("\n", a "\r" before it dropped), in order.
std::vector<search::SearchHit> parse_grep_output(const std::string& root, std::string_view output);

}  // namespace tarnel::sftp
