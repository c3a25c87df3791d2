#pragma once
// The local text search: a parallel walk of a folder tree (ignore files
// honoured) testing each text file against a regular expression, first as a
// whole, then line by line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace tarnel::search {

// One matching line.
struct SearchHit {
  std::string path;         // the root without trailing "/", "/", the path below it
  std::uint32_t line = 0;   // the first line is 1
  std::string text;         // the line without its "\r", at most 300 characters
};

Json to_json(const SearchHit& hit);
Json to_json(const std::vector<SearchHit>& hits);

inline constexpr std::size_t kMaxFileSize = 20971520;  // larger files are skipped
inline constexpr std::size_t kBinaryProbe = 8192;      // a NUL in these bytes: not text
inline constexpr std::size_t kMaxTextChars = 300;
inline constexpr unsigned kMaxThreads = 12;

// Counts the page's searches: a search that carries a generation ends as
// soon as the counter has moved past it.
std::atomic<std::uint64_t>& search_generation();

// False for the names ".git" and "node_modules": neither searched nor entered.
bool search_entry_filter(std::string_view name);

// `pattern` with every ASCII character that is not a letter or a digit
// escaped, so that the expression matches the text literally.
std::string literal_expression(std::string_view pattern);

// Whether the pattern as typed holds an upper-case letter: "A" to "Z", or a
// character from U+00C0 on with the Unicode upper-case property. Searches
// without one ignore case.
bool has_upper_case(std::string_view pattern);

// The blocking search. Throws CommandError("Expression régulière invalide :
// ...") when the expression does not compile; a root that cannot be read
// gives no hit. The hits are sorted by path (bytes), then line, and cut to
// `limit`.
std::vector<SearchHit> search_regex_walk(const std::string& root, const std::string& pattern, bool regex,
                                         std::size_t limit, std::optional<std::uint64_t> generation);

// `search_regex_walk` as one job on the blocking pool, awaited. Every failure
// is a CommandError.
std::vector<SearchHit> search_local(const std::string& root, const std::string& pattern, bool regex,
                                    std::size_t limit, std::optional<std::uint64_t> generation = std::nullopt);

}  // namespace tarnel::search
