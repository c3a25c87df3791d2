#include "ftp/private_folder.hpp"

#include <chrono>
#include <string_view>

#include "fs/staged_file.hpp"
#include "ftp/listing.hpp"

namespace tarnel::ftp {

namespace {

constexpr std::uint32_t kPrivateMode = 0700;

// The facts the program reads from MLSD, with the mode: a server that takes
// OPTS MLST gives these from then on, on this connection.
constexpr const char* kFactsWithMode = "OPTS MLST type;perm;size;modify;unique;unix.mode;";

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool done(const Reply& r) { return r.code == 200 || r.code == 250 || r.code == 257; }

// The "." line of LIST -a of the folder: the folder itself, where servers
// that list hidden names show it.
std::optional<std::uint32_t> mode_of_dot_line(Connection& c, const std::string& path) {
  if (!c.list_hidden()) return std::nullopt;
  std::optional<std::uint32_t> mode;
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  try {
    c.retrieve_lines("LIST -a " + path, [&](std::string_view line) {
      if (mode || line.size() < 2 || line.substr(line.size() - 2) != " .") return;
      // The reader takes no "." for a name: the line is read with another.
      std::string named(line);
      named.back() = 'x';
      auto e = read_long_line(named, now);
      if (e && e->kind == FtpEntryKind::Folder) mode = e->mode;
    });
  } catch (const ClientError&) {
    if (c.broken()) throw;
    return std::nullopt;
  }
  return mode;
}

}  // namespace

std::optional<std::uint32_t> unix_mode_of_mlst(const Reply& r) {
  // "fact=value;fact=value; name", the name a whole path here.
  const std::string_view line = mlst_facts_of(r);
  const auto cut = line.find("; ");
  std::string_view facts = line.substr(0, cut == std::string_view::npos ? 0 : cut);
  while (!facts.empty()) {
    const auto end = facts.find(';');
    const std::string_view fact = facts.substr(0, end);
    facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
    const auto eq = fact.find('=');
    if (eq != 9 || !iequals_ascii(fact.substr(0, eq), "unix.mode")) continue;
    std::string_view value = fact.substr(eq + 1);
    // Some servers write it as Python's octal literal ("0o700").
    if (value.size() > 2 && value[0] == '0' && (value[1] == 'o' || value[1] == 'O')) value.remove_prefix(2);
    if (value.empty() || value.size() > 4) return std::nullopt;
    std::uint32_t mode = 0;
    for (char c : value) {
      if (c < '0' || c > '7') return std::nullopt;
      mode = mode * 8 + static_cast<std::uint32_t>(c - '0');
    }
    return mode;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> folder_mode(Connection& c, const std::string& path, PrivateFolderSupport& support) {
  Reply r = c.command("MLST " + path);
  if (auto mode = unix_mode_of_mlst(r)) return mode;
  if (r.code == 250 && !support.mlst_mode_asked) {
    support.mlst_mode_asked = true;
    if (c.command(kFactsWithMode).code == 200) {
      if (auto mode = unix_mode_of_mlst(c.command("MLST " + path))) return mode;
    }
  }
  return mode_of_dot_line(c, path);
}

std::optional<std::string> make_private_folder(Connection& c, const std::string& folder,
                                               PrivateFolderSupport& support, fs::LiveName* hold) {
  const std::string name = fs::private_folder_name();
  if (hold) *hold = fs::LiveName(name);
  const std::string dir = join_remote(folder, name);
  if (!done(c.command("MKD " + dir))) return std::nullopt;
  try {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(kPrivateMode));
    // A mode change the server refuses, or answers and does not make, is
    // no private folder.
    if (done(c.command(std::string("SITE CHMOD ") + mode + " " + dir)) &&
        folder_mode(c, dir, support) == kPrivateMode) {
      return dir;
    }
  } catch (const ClientError&) {
    if (c.broken()) throw;
  }
  (void)c.command("RMD " + dir);
  return std::nullopt;
}

}  // namespace tarnel::ftp
