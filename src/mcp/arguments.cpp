/*
 * Reads tool arguments from JSON and keeps paths under a client's root. confine_path normalises a
 * path as text only, with no file system look-up, then checks it against the root on whole
 * segments. mcp_string_arg checks the argument's text before confining it, and relative_to_root
 * names a confined path from the root. The other readers fall back to a default or throw
 * CommandError.
 */
#include "mcp/arguments.hpp"

#include <vector>

#include "lib/command.hpp"
#include "lib/path_text.hpp"

namespace tarnel::mcp {

namespace {

const Json* member(const Json& args, const std::string& key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string trimmed_root(const std::string& root) {
  // "/srv/www//" gives "/srv/www"; "///" has no other character, so npos gives "".
  auto end = root.find_last_not_of('/');
  return end == std::string::npos ? std::string() : root.substr(0, end + 1);
}

std::string confine_path(const std::string& root, const std::string& requested) {
  auto base = trimmed_root(root);
  // An absolute request is used as it stands, not joined to the root; the check below still
  // applies.
  std::string full = !requested.empty() && requested[0] == '/' ? requested : base + "/" + requested;
  std::vector<std::string_view> stack;
  std::string_view rest(full);
  // "/srv/www/../etc" splits into "", "srv", "www", "..", "etc"; the stack ends as srv, etc,
  // giving "/srv/etc", which a root "/srv/www" refuses.
  while (true) {
    auto slash = rest.find('/');
    auto piece = rest.substr(0, slash);
    if (piece.empty() || piece == ".") {
      // skipped
    } else if (piece == "..") {
      if (!stack.empty()) stack.pop_back();
    } else {
      stack.push_back(piece);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string normalized;
  for (auto s : stack) {
    normalized += '/';
    normalized += s;
  }
  if (normalized.empty()) normalized = "/";
  // Whole segments: with root "/srv/www", "/srv/www2" fails because the byte after the prefix is
  // not '/'.
  bool inside = base.empty() || normalized == base ||
                (normalized.size() > base.size() && normalized.compare(0, base.size(), base) == 0 &&
                 normalized[base.size()] == '/');
  if (!inside) throw CommandError(outside_root_text(root, normalized));
  return normalized;
}

std::string outside_root_text(const std::string& root, const std::string& path) {
  // Built piece by piece: GCC 12 warns wrongly (-Wrestrict) on the chained form.
  std::string text = "Refusé : ";
  text.append(path).append(" est hors du dossier du client (").append(trimmed_root(root)).append(").");
  return text;
}

std::string relative_to_root(const std::string& root, const std::string& path) {
  auto base = trimmed_root(root);
  std::string rest;
  // Expects a confined path. "/srv/www/a/b" under "/srv/www" gives "a/b"; the root itself leaves
  // rest empty, so the answer is ".".
  if (path.compare(0, base.size(), base) == 0) {
    auto start = path.find_first_not_of('/', base.size());
    if (start != std::string::npos) rest = path.substr(start);
  }
  return rest.empty() ? "." : rest;
}

std::string mcp_string_arg(const std::string& root, const Json& args, const std::string& key) {
  auto* v = member(args, key);
  // A missing or non-string member means the root itself.
  if (!v || !v->is_string()) return confine_path(root, ".");
  const auto& text = v->get_ref<const std::string&>();
  // Checked as the page's commands check theirs, before the server sees it.
  check_path_text(text);
  return confine_path(root, text);
}

std::string required_string_arg(const Json& args, const std::string& key) {
  auto* v = member(args, key);
  if (!v || !v->is_string()) throw CommandError("Paramètre « " + key + " » manquant");
  return v->get<std::string>();
}

bool flag_arg(const Json& args, const std::string& key) {
  auto* v = member(args, key);
  return v && v->is_boolean() && v->get<bool>();
}

std::uint64_t count_arg(const Json& args, const std::string& key, std::uint64_t fallback) {
  auto* v = member(args, key);
  if (!v) return fallback;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // Negative integers, fractions and other types fall back.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return fallback;
}

}  // namespace tarnel::mcp
