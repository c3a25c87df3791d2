#include "sftp/remote_search.hpp"

#include <cstdint>

#include "fs/staged_file.hpp"
#include "sftp/remote_exec.hpp"

namespace tarnel::sftp {

namespace {

// grep has no CRLF mode: each "$" anchor of an extended expression becomes
// "[CR]?$", so that it also matches before the "\r" of a CRLF line as
// ripgrep's --crlf does. Bracket expressions and escaped characters are kept.
std::string crlf_anchors(const std::string& pattern) {
  std::string out;
  out.reserve(pattern.size() + 8);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      out += c;
      out += pattern[++i];
    } else if (c == '[') {
      // A bracket expression: "]" right after "[" or "[^" is a member; the
      // classes "[:…:]", "[.….]" and "[=…=]" hold their own "]".
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') {
        if (pattern[j] == '[' && j + 1 < pattern.size() &&
            (pattern[j + 1] == ':' || pattern[j + 1] == '.' || pattern[j + 1] == '=')) {
          const char close[] = {pattern[j + 1], ']', '\0'};
          auto end = pattern.find(close, j + 2);
          if (end == std::string::npos) {
            j = pattern.size();
            break;
          }
          j = end + 2;
        } else {
          ++j;
        }
      }
      if (j >= pattern.size()) {  // unclosed: grep reports it
        out.append(pattern, i, std::string::npos);
        break;
      }
      out.append(pattern, i, j - i + 1);
      i = j;
    } else if (c == '$') {
      out += "[\r]?$";
    } else {
      out += c;
    }
  }
  return out;
}

std::string search_line(const std::string& root, const std::string& pattern, bool regex, std::size_t limit,
                        bool keep_errors) {
  const std::string quoted = shell_quote(pattern);
  std::string line = "cd " + shell_quote(root) + " 2>/dev/null || exit 2; ";
  if (keep_errors) line += "echo " + std::string(kSearchErrorMark) + " >&2; ";
  // The program's own temporary files (copies being made, or left by a
  // crash) are left out by both programs, and by the reader of their lines.
  line += "if command -v rg >/dev/null 2>&1; then rg -n --no-heading --color "
          "never -S --hidden -g '!.git' -g '!node_modules' -g '!.tarnel-??????????.part' ";
  // "$" of an expression also matches before the "\r" of a CRLF line, as in
  // the local search.
  line += regex ? "--crlf" : "-F";
  line += " -e " + quoted +
          " . ; else grep -rIn --exclude-dir=.git --exclude-dir=node_modules --exclude='.tarnel-??????????.part' ";
  line += regex ? "-E -e " + shell_quote(crlf_anchors(pattern)) : "-F -e " + quoted;
  line += " . ; fi ";
  if (!keep_errors) line += "2>/dev/null ";
  line += "| head -n " + std::to_string(limit);
  return line;
}

// The first `count` characters of a valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == count) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::optional<std::uint32_t> line_number(std::string_view digits) {
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string remote_search_command(const std::string& root, const std::string& pattern, bool regex,
                                  std::size_t limit) {
  return search_line(root, pattern, regex, limit, false);
}

std::string search_errors(std::string_view err) {
  auto mark = err.find(std::string(kSearchErrorMark) + "\n");
  if (mark == std::string_view::npos) return {};
  return std::string(err.substr(mark + std::string_view(kSearchErrorMark).size() + 1));
}

std::string remote_search_command_with_errors(const std::string& root, const std::string& pattern, bool regex,
                                              std::size_t limit) {
  return search_line(root, pattern, regex, limit, true);
}

std::optional<search::SearchHit> parse_grep_line(const std::string& root, std::string_view line) {
  if (line.size() >= 2 && line.substr(0, 2) == "./") line.remove_prefix(2);
  auto first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = line.substr(first + 1);
  auto second = rest.find(':');
  auto number = line_number(rest.substr(0, second));
  if (!number) return std::nullopt;
  search::SearchHit hit;
  auto base = root.find_last_not_of('/');
  hit.path = (base == std::string::npos ? std::string() : root.substr(0, base + 1)) + "/";
  hit.path.append(line.substr(0, first));
  hit.line = *number;
  if (second != std::string_view::npos) hit.text = first_chars(rest.substr(second + 1), search::kMaxTextChars);
  return hit;
}

std::vector<search::SearchHit> parse_grep_output(const std::string& root, std::string_view output) {
  std::vector<search::SearchHit> hits;
  while (!output.empty()) {
    auto nl = output.find('\n');
    auto line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto hit = parse_grep_line(root, line);
    if (!hit) continue;
    auto slash = hit->path.rfind('/');
    if (fs::is_staged_name(slash == std::string::npos ? hit->path : hit->path.substr(slash + 1))) continue;
    hits.push_back(std::move(*hit));
  }
  return hits;
}

}  // namespace tarnel::sftp
