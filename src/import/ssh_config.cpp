/*
 * Turns OpenSSH client configuration text into SFTP clients. parse_ssh_config walks the text line
 * by line: each Host line opens a block of new clients, and HostName, User, Port and IdentityFile
 * apply to every client of the current block. ssh_config_clients reads the user's file and passes
 * it to the parser, and ssh_config_lookup searches that fresh result on each call.
 */
#include "import/ssh_config.hpp"

#include <filesystem>

#include "lib/data_file.hpp"
#include "lib/command.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel {

namespace {

// Only ASCII letters change, so keywords match in any case, while other bytes, UTF-8 sequences
// included, pass through untouched.
std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Splits at runs of white space.
std::vector<std::string> words(std::string_view s) {
  // Steps by code point, not by byte, so Unicode white space separates words and multi-byte
  // characters are copied whole: "a  b" gives "a" and "b", and leading or trailing spaces give no
  // empty word.
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    char32_t c = unicode::next_code_point(s, i);
    if (unicode::is_white_space(c)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(start, i - start));
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

}  // namespace

// Stops as soon as the running value passes 65535, so a long digit string cannot overflow the
// 32-bit accumulator: "70000" is rejected at its fifth digit. "" and "+" alone give none.
std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(v);
}

std::vector<Client> parse_ssh_config(std::string_view text) {
  std::vector<Client> out;
  std::vector<std::size_t> block;  // indexes into `out`
  std::size_t pos = 0;
  // Uses "<=" so a last line without a newline is still read; pos is then set to size + 1 to end
  // the loop. Text ending in "\n" yields one more empty line, which is skipped.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) {
      line.remove_suffix(1);
    }
    std::string trimmed = unicode::trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    // The keyword ends at the first white space or "=".
    std::size_t i = 0;
    std::size_t split = std::string::npos, after = 0;
    while (i < trimmed.size()) {
      std::size_t start = i;
      char32_t c = unicode::next_code_point(trimmed, i);
      if (c == '=' || unicode::is_white_space(c)) {
        split = start;
        after = i;
        break;
      }
    }
    if (split == std::string::npos) continue;  // a keyword alone
    std::string keyword = ascii_lower(trimmed.substr(0, split));
    std::string value = unicode::trim(std::string_view(trimmed).substr(after));
    // Skips any run of "=" after the separator, so "Port 22", "Port=22" and "Port = 22" all give
    // "22".
    std::size_t eq = value.find_first_not_of('=');
    value = unicode::trim(eq == std::string::npos ? std::string() : value.substr(eq));
    // Strips any number of quotes from both ends but none inside: "\"a b\"" gives a b, and a value
    // of only quotes becomes empty.
    std::size_t q1 = value.find_first_not_of('"');
    if (q1 == std::string::npos) {
      value.clear();
    } else {
      std::size_t q2 = value.find_last_not_of('"');
      value = value.substr(q1, q2 - q1 + 1);
    }

    // Aliases with "*", "?" or "!" are skipped, so "Host web *.lan" gives the single client
    // "ssh:web". A Host line with only patterns leaves the block empty, and the options that
    // follow reach no client.
    if (keyword == "host") {
      block.clear();
      for (auto& alias : words(value)) {
        if (alias.find_first_of("!*?") != std::string::npos) continue;
        Client c;
        c.id = "ssh:" + alias;
        c.name = alias;
        c.group = "Configuration SSH";
        c.protocol = "sftp";
        c.host = alias;
        c.port = 22;
        c.source = "ssh";
        out.push_back(std::move(c));
        block.push_back(out.size() - 1);
      }
    } else if (keyword == "match") {
      block.clear();
    } else if (keyword == "hostname") {
      // HostName, User and Port overwrite the field on every matching line, so the last value
      // wins, while IdentityFile keeps the first.
      for (auto k : block) out[k].host = value;
    } else if (keyword == "user") {
      for (auto k : block) out[k].user = value;
    } else if (keyword == "port") {
      // An invalid port gives 22, which replaces any port set earlier in the block.
      auto port = parse_port(value);
      for (auto k : block) out[k].port = port.value_or(22);
    } else if (keyword == "identityfile") {
      std::string path = value;
      // Only a leading "~/" is expanded against the home folder; "~" alone or "~name/..." stays as
      // written.
      if (value.rfind("~/", 0) == 0) {
        path = (std::filesystem::path(folders::home_folder()) / value.substr(2)).string();
      }
      for (auto k : block) {
        if (!out[k].key_file) out[k].key_file = path;
      }
    }
  }
  return out;
}

std::vector<Client> ssh_config_clients() {
  auto path = std::filesystem::path(folders::home_folder()) / ".ssh" / "config";
  try {
    std::string text = read_whole_file(path);
    // The parser steps by UTF-8 code points, so text that is not valid UTF-8 gives the empty list
    // and is not parsed.
    if (!unicode::valid_utf8(text)) return {};
    return parse_ssh_config(text);
  } catch (const CommandError&) {
    return {};
  }
}

std::optional<Client> ssh_config_lookup(const std::string& host) {
  // Rereads the file on each call; clients are checked in file order, and the first whose alias or
  // host matches wins.
  for (auto& c : ssh_config_clients()) {
    if (c.name == host || c.host == host) return c;
  }
  return std::nullopt;
}

}  // namespace tarnel
