#include "ftp/listing.hpp"

#include <mutex>

#include "fs/order.hpp"
#include "fs/staged_file.hpp"
#include "ftp/ftps.hpp"
#include "ftp/leftover_sweep.hpp"
#include "lib/command.hpp"
#include "lib/unicode.hpp"
#include "sftp/limits.hpp"
#include "sftp/remote_ops.hpp"

namespace tarnel::ftp {

namespace {

using namespace std::chrono;

bool is_list_digit(char c) { return c >= '0' && c <= '9'; }
bool is_list_space(char c) { return c == ' ' || c == '\t'; }

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_list_digit(c)) return false;
  }
  return true;
}

// Decimal digits into a number of type T; none when empty, not digits or
// too large.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (!all_digits(s)) return std::nullopt;
  T v = 0;
  for (char c : s) {
    T d = static_cast<T>(c - '0');
    if (v > (std::numeric_limits<T>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A name a listing may give: one component, not "." or "..".
bool acceptable_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::optional<SysSeconds> civil_time(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  year_month_day ymd{year{y}, month{mo}, day{d}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  return sys_days{ymd} + hours{h} + minutes{mi} + seconds{s};
}

// "Jan" … "Dec" or the full English name, in any case: 1 … 12.
unsigned month_number(std::string_view word) {
  static const char* names[] = {"january", "february", "march",     "april",   "may",      "june",
                                "july",    "august",   "september", "october", "november", "december"};
  for (unsigned i = 0; i < 12; ++i) {
    std::string_view full = names[i];
    if (iequals(word, full) || iequals(word, full.substr(0, 3))) return i + 1;
  }
  return 0;
}

// The flags of the last three octal digits of a mode.
std::array<bool, 9> mode_flags(std::string_view octal) {
  std::array<bool, 9> f{};
  auto last = octal.substr(octal.size() - 3);
  for (int who = 0; who < 3; ++who) {
    int v = last[who] - '0';
    f[who * 3] = v & 4;
    f[who * 3 + 1] = v & 2;
    f[who * 3 + 2] = v & 1;
  }
  return f;
}

// "%Y%m%d%H%M%S" with an optional fraction after a dot, in UTC.
std::optional<SysTime> mlsd_time(std::string_view v) {
  if (v.size() < 14 || !all_digits(v.substr(0, 14))) return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n) { return *parse_number<unsigned>(v.substr(at, n)); };
  auto t = civil_time(int(num(0, 4)), num(4, 2), num(6, 2), num(8, 2), num(10, 2), num(12, 2));
  if (!t) return std::nullopt;
  SysTime out = *t;
  if (v.size() > 14) {
    auto frac = v.substr(15);
    if (v[14] != '.' || !all_digits(frac)) return std::nullopt;
    std::int64_t ns = 0;
    for (std::size_t i = 0; i < 9; ++i) ns = ns * 10 + (i < frac.size() ? frac[i] - '0' : 0);
    out += nanoseconds{ns};
  }
  return out;
}

// Walks a line field by field; the fields are separated by runs of white
// space.
struct Fields {
  std::string_view s;
  std::size_t i = 0;
  bool space() {
    std::size_t start = i;
    while (i < s.size() && is_list_space(s[i])) ++i;
    return i > start;
  }
  std::string_view word() {
    std::size_t start = i;
    while (i < s.size() && !is_list_space(s[i])) ++i;
    return s.substr(start, i - start);
  }
  std::string_view rest() const { return s.substr(i); }
};

// Hands each "key=value" fact of an MLSD or MLST fact list to `fn` until it
// answers false; facts without "=" are skipped. False when `fn` stopped.
template <class F>
bool each_fact(std::string_view facts, F&& fn) {
  while (!facts.empty()) {
    auto end = facts.find(';');
    auto fact = facts.substr(0, end);
    facts = end == std::string_view::npos ? std::string_view() : facts.substr(end + 1);
    auto eq = fact.find('=');
    if (eq == std::string_view::npos) continue;
    if (!fn(fact.substr(0, eq), fact.substr(eq + 1))) return false;
  }
  return true;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::optional<FtpListEntry> read_mlsd_line(std::string_view line) {
  FtpListEntry e;
  std::string_view facts;
  if (!line.empty() && line[0] == ' ') {
    e.name = line.substr(1);
  } else {
    auto sep = line.find("; ");
    if (sep == std::string_view::npos) return std::nullopt;
    facts = line.substr(0, sep);
    e.name = line.substr(sep + 2);
  }
  bool accepted = each_fact(facts, [&](std::string_view key, std::string_view value) {
    if (iequals(key, "type")) {
      if (iequals(value, "dir")) {
        e.kind = FtpEntryKind::Folder;
      } else if (iequals(value, "file")) {
        e.kind = FtpEntryKind::File;
      } else if (iequals(value, "link") || iequals(value, "OS.unix=symlink")) {
        e.kind = FtpEntryKind::Link;
      } else if (starts_with_nocase(value, "OS.unix=slink")) {
        // "OS.unix=slink:{target}", the target possibly left out.
        auto rest = value.substr(std::string_view("OS.unix=slink").size());
        if (!rest.empty() && rest[0] != ':') return false;
        e.kind = FtpEntryKind::Link;
        if (!rest.empty()) e.target = rest.substr(1);
      } else {
        // "cdir" and "pdir" are the listed folder and its parent, whatever
        // name the server gives them; other types are unknown.
        return false;
      }
    } else if (iequals(key, "unique")) {
      e.unique = value;
    } else if (iequals(key, "size")) {
      if (!value.empty() && value[0] == '+') value.remove_prefix(1);
      auto size = parse_number<std::uint64_t>(value);
      if (!size) return false;
      e.size = *size;
    } else if (iequals(key, "modify")) {
      auto t = mlsd_time(value);
      if (!t) return false;
      e.modified = *t;
      e.exact_time = true;
    } else if (iequals(key, "unix.uid")) {
      e.uid = parse_number<std::uint32_t>(value);
    } else if (iequals(key, "unix.gid")) {
      e.gid = parse_number<std::uint32_t>(value);
    } else if (iequals(key, "unix.mode")) {
      // Some servers write it as Python's octal literal ("0o644").
      if (value.size() > 2 && value[0] == '0' && (value[1] == 'o' || value[1] == 'O')) value.remove_prefix(2);
      if (value.size() < 3 || value.size() > 4) return false;
      for (char c : value) {
        if (c < '0' || c > '7') return false;
      }
      e.permissions = mode_flags(value);
      std::uint32_t bits = 0;
      for (char c : value) bits = bits * 8 + static_cast<std::uint32_t>(c - '0');
      e.mode = bits;
    }
    return true;
  });
  if (!accepted || !acceptable_name(e.name)) return std::nullopt;
  return e;
}

std::optional<FtpListEntry> read_long_line(std::string_view line, SysSeconds now) {
  FtpListEntry e;
  Fields f{line};
  auto mode = f.word();
  if (mode.size() != 10) return std::nullopt;
  switch (mode[0]) {
    case '-': e.kind = FtpEntryKind::File; break;
    case 'd': e.kind = FtpEntryKind::Folder; break;
    case 'l': e.kind = FtpEntryKind::Link; break;
    default: return std::nullopt;
  }
  std::uint32_t bits = 0;
  for (int k = 0; k < 9; ++k) {
    char c = mode[1 + k];
    if (std::string_view("-rwxsStT").find(c) == std::string_view::npos) return std::nullopt;
    e.permissions[k] = c != '-' && c != 'S' && c != 'T';
    if (e.permissions[k]) bits |= 0400u >> k;
    // "s" or "S" in an execute place: set-user-id or set-group-id; "t" or
    // "T": sticky.
    if (k % 3 == 2 && (c == 's' || c == 'S')) bits |= k == 2 ? 04000u : 02000u;
    if (k % 3 == 2 && (c == 't' || c == 'T')) bits |= 01000u;
  }
  e.mode = bits;
  if (!f.space()) return std::nullopt;
  auto links = f.word();
  if (!all_digits(links)) return std::nullopt;
  e.links = parse_number<std::uint32_t>(links).value_or(0);
  if (!f.space()) return std::nullopt;
  auto owner = f.word();
  if (!f.space()) return std::nullopt;
  auto group = f.word();
  e.uid = parse_number<std::uint32_t>(owner);
  e.gid = parse_number<std::uint32_t>(group);
  e.owner = owner;
  e.group = group;
  if (!f.space()) return std::nullopt;
  auto size = parse_number<std::uint64_t>(f.word());
  if (!size) return std::nullopt;
  e.size = *size;
  if (!f.space()) return std::nullopt;
  unsigned mon = month_number(f.word());
  if (!f.space()) return std::nullopt;
  auto day_word = f.word();
  if (!f.space()) return std::nullopt;
  auto when = f.word();
  if (mon == 0 || day_word.size() > 2 || !all_digits(day_word)) return std::nullopt;
  unsigned day = *parse_number<unsigned>(day_word);
  std::optional<SysSeconds> t;
  auto colon = when.find(':');
  if (when.size() == 4 && all_digits(when)) {
    t = civil_time(int(*parse_number<unsigned>(when)), mon, day, 0, 0, 0);
  } else if (colon != std::string_view::npos) {
    auto hh = when.substr(0, colon), mm = when.substr(colon + 1);
    if (hh.size() > 2 || mm.size() > 2 || !all_digits(hh) || !all_digits(mm)) return std::nullopt;
    unsigned h = *parse_number<unsigned>(hh), m = *parse_number<unsigned>(mm);
    int this_year = int(year_month_day{floor<days>(now)}.year());
    t = civil_time(this_year, mon, day, h, m, 0);
    // A time without a year is within the last months: a date more than
    // 180 days ahead belongs to last year.
    if (t && *t - now > seconds{15552000}) t = civil_time(this_year - 1, mon, day, h, m, 0);
  }
  if (!t) return std::nullopt;
  e.modified = *t;
  // The name starts after the one space that follows the date: spaces
  // before and after it belong to the name.
  if (f.i >= line.size() || !is_list_space(line[f.i])) return std::nullopt;
  ++f.i;
  std::string_view name = f.rest();
  if (e.kind == FtpEntryKind::Link) {
    auto arrow = name.find(" -> ");
    if (arrow != std::string_view::npos) {
      e.target = name.substr(arrow + 4);
      name = name.substr(0, arrow);
    }
  }
  if (!acceptable_name(name)) return std::nullopt;
  e.name = name;
  return e;
}

std::optional<FtpListEntry> read_dos_line(std::string_view line) {
  FtpListEntry e;
  // "MM-DD-YY", white space, "HH:MM", optional white space, "AM" or "PM".
  if (line.size() < 8 || line[2] != '-' || line[5] != '-') return std::nullopt;
  auto mo = parse_number<unsigned>(line.substr(0, 2));
  auto d = parse_number<unsigned>(line.substr(3, 2));
  auto yy = parse_number<unsigned>(line.substr(6, 2));
  if (!mo || !d || !yy) return std::nullopt;
  Fields f{line, 8};
  if (!f.space()) return std::nullopt;
  auto rest = f.rest();
  if (rest.size() < 5 || rest[2] != ':') return std::nullopt;
  auto h = parse_number<unsigned>(rest.substr(0, 2));
  auto m = parse_number<unsigned>(rest.substr(3, 2));
  if (!h || !m || *h < 1 || *h > 12) return std::nullopt;
  f.i += 5;
  f.space();
  rest = f.rest();
  if (rest.size() < 2) return std::nullopt;
  bool pm = iequals(rest.substr(0, 2), "PM");
  if (!pm && !iequals(rest.substr(0, 2), "AM")) return std::nullopt;
  f.i += 2;
  unsigned hour = (*h % 12) + (pm ? 12 : 0);
  // Two-digit years: 69 to 99 are 1969 to 1999, the others 2000 to 2068.
  int y = int(*yy) + (*yy >= 69 ? 1900 : 2000);
  auto t = civil_time(y, *mo, *d, hour, *m, 0);
  if (!t) return std::nullopt;
  e.modified = *t;
  if (!f.space()) return std::nullopt;
  rest = f.rest();
  bool dir = rest.substr(0, 5) == "<DIR>";
  if (dir) f.i += 5;
  std::string digits;
  while (f.i < line.size() && (is_list_digit(line[f.i]) || line[f.i] == ',')) {
    if (line[f.i] != ',') digits += line[f.i];
    ++f.i;
  }
  if (!f.space()) return std::nullopt;
  std::string_view name = f.rest();
  if (dir) {
    e.kind = FtpEntryKind::Folder;
  } else {
    auto size = parse_number<std::uint64_t>(digits);
    if (!size) return std::nullopt;
    e.size = *size;
  }
  if (!acceptable_name(name)) return std::nullopt;
  e.name = name;
  return e;
}

namespace {

// LIST of the folder, read with the long-form reader, else the DOS one.
std::vector<FtpListEntry> list_entries(Connection& c, const std::string& folder) {
  std::vector<FtpListEntry> out;
  auto now = floor<seconds>(system_clock::now());
  // Answers the number of lines the server sent.
  auto list = [&](const std::string& line) {
    out.clear();
    std::size_t lines = 0;
    c.retrieve_lines(line, [&](std::string_view l) {
      ++lines;
      std::string text = unicode::lossy_utf8(l);
      auto e = read_long_line(text, now);
      if (!e) e = read_dos_line(text);
      if (e) out.push_back(std::move(*e));
    });
    return lines;
  };
  // "-a" lists hidden names too. A server that refuses it, or reads it as
  // part of the path (an error, or nothing at all where plain LIST finds
  // lines), gets plain LIST from then on.
  if (c.list_hidden()) {
    try {
      if (list("LIST -a " + folder) > 0) return out;
    } catch (const ClientError&) {
      if (c.broken()) throw;
    }
    if (list("LIST " + folder) > 0) c.refuse_list_hidden();
    return out;
  }
  list("LIST " + folder);
  return out;
}

}  // namespace

std::optional<FtpListEntry> ftp_list_one(Connection& c, const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // "-a" as for a folder: servers that hide dot files list a hidden name
  // only with it. A name with wildcards may list others too (servers that
  // read the path as a pattern): only the exact name counts.
  for (auto& e : list_entries(c, path)) {
    if (e.name == name) return std::move(e);
  }
  return std::nullopt;
}

std::string_view mlst_facts_of(const Reply& r) {
  if (r.code != 250) return {};
  std::string_view text = r.text;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The facts come on a line of their own that starts with a space.
    if (line.size() >= 2 && line[0] == ' ') return line.substr(1);
  }
  return {};
}

std::vector<FtpListEntry> ftp_list_entries(Connection& c, const std::string& folder) {
  // Lines are read as they arrive: what is kept is the entries, not the text.
  std::vector<FtpListEntry> out;
  try {
    c.retrieve_lines("MLSD " + folder, [&](std::string_view l) {
      if (auto e = read_mlsd_line(unicode::lossy_utf8(l))) out.push_back(std::move(*e));
    });
    return out;
  } catch (const ClientError&) {
    // Servers without MLSD, or a failed attempt: LIST decides.
  }
  return list_entries(c, folder);
}

namespace {

// The "unique" fact of an MLST reply.
std::optional<std::string> ftp_unique_of_reply(const Reply& r) {
  if (r.code != 250) return std::nullopt;
  // The facts come on a line of their own that starts with a space.
  std::string_view text = r.text;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line[0] != ' ') continue;
    line.remove_prefix(1);
    std::optional<std::string> unique;
    each_fact(line.substr(0, line.find("; ")), [&](std::string_view key, std::string_view value) {
      if (!iequals(key, "unique")) return true;
      if (!value.empty()) unique = std::string(value);
      return false;
    });
    return unique;
  }
  return std::nullopt;
}

}  // namespace

TreeWalk::TreeWalk(std::function<bool()> stopped, std::string stop_text)
    : stopped_(std::move(stopped)), stop_text_(std::move(stop_text)) {}

void TreeWalk::start(Connection& c, const std::string& root) {
  std::string path = root;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  for (;;) {
    Reply r = c.command("MLST " + path);
    if (r.code == 500 || r.code == 502) return;  // no MLST on this server
    if (auto unique = ftp_unique_of_reply(r)) seen_.insert(*unique);
    auto slash = path.rfind('/');
    if (path == "/" || slash == std::string::npos) return;
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
}

std::vector<FtpListEntry> TreeWalk::list(Connection& c, const std::string& folder) {
  check_stop();
  auto entries = ftp_list_entries(c, folder);
  // Two folders of one listing with the same identity: one is a link to the
  // other, and only LIST tells which.
  std::set<std::string_view> ids;
  bool twins = false;
  for (const auto& e : entries) {
    if (e.kind == FtpEntryKind::Folder && !e.unique.empty() && !ids.insert(e.unique).second) twins = true;
  }
  if (!twins) return entries;
  std::set<std::string> links;
  try {
    for (const auto& e : list_entries(c, folder)) {
      if (e.kind == FtpEntryKind::Link) links.insert(e.name);
    }
  } catch (const ClientError&) {
    if (c.broken()) throw;
    return entries;  // no LIST: the first of the twins is entered
  }
  for (auto& e : entries) {
    if (e.kind == FtpEntryKind::Folder && links.count(e.name)) e.kind = FtpEntryKind::Link;
  }
  return entries;
}

void TreeWalk::check_stop() const {
  if (stopped_ && stopped_()) throw CommandError(stop_text_);
}

bool TreeWalk::is_link(const FtpListEntry& e) const {
  if (e.kind == FtpEntryKind::Link) return true;
  return e.kind == FtpEntryKind::Folder && !e.unique.empty() && seen_.count(e.unique) > 0;
}

void TreeWalk::enter(const FtpListEntry& e, std::size_t depth) {
  const std::size_t max_depth = sftp::limits().max_depth;
  if (depth >= max_depth) throw CommandError(sftp::too_deep_text(max_depth));
  remember(e);
}

void TreeWalk::remember(const FtpListEntry& e) {
  if (!e.unique.empty()) seen_.insert(e.unique);
}

bool ftp_is_dir(Connection& c, const std::string& path) {
  Reply pwd = c.command("PWD");
  if (pwd.code != 257) throw unexpected_reply(pwd);
  auto first = pwd.text.find('"');
  auto last = pwd.text.rfind('"');
  if (first == std::string::npos || first == last) throw ClientError(ErrorKind::MalformedReply, "");
  // A quote inside the folder's name comes doubled.
  std::string saved;
  for (std::size_t i = first + 1; i < last; ++i) {
    saved += pwd.text[i];
    if (pwd.text[i] == '"' && i + 1 < last && pwd.text[i + 1] == '"') ++i;
  }
  Reply r = c.command("CWD " + path);
  bool entered = r.code == 200 || r.code == 250;
  c.expect("CWD " + saved, {200, 250});
  return entered;
}

std::string join_remote(const std::string& folder, const std::string& name) {
  if (!folder.empty() && folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::vector<fs::DirEntry> ftp_list(FtpSession& session, const std::string& folder) {
  std::lock_guard lock(session.mutex);
  auto entries = with_ftp_connection(session, [&](Connection& c) { return ftp_list_entries(c, folder); });
  // What copies killed long ago left here goes with this listing.
  if (session.connection) sweep_leftovers(*session.connection, folder, entries);
  std::vector<fs::DirEntry> out;
  out.reserve(entries.size());
  for (const auto& e : entries) {
    if (e.name == "." || e.name == ".." || e.name == ".DS_Store" || fs::is_staged_name(e.name) ||
        fs::is_private_folder_name(e.name)) {
      continue;
    }
    fs::DirEntry d{e.name, join_remote(folder, e.name), e.kind == FtpEntryKind::Folder};
    if (e.kind == FtpEntryKind::Link) {
      try {
        d.is_dir = with_ftp_connection(session, [&](Connection& c) { return ftp_is_dir(c, d.path); });
      } catch (const std::exception&) {
        d.is_dir = false;  // a link the probe cannot settle is shown as a file
      }
    }
    out.push_back(std::move(d));
  }
  fs::sort_entries(out);
  return out;
}

}  // namespace tarnel::ftp
