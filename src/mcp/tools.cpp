#include "mcp/tools.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/unicode.hpp"
#include "fs/paths.hpp"
#include "fs/text.hpp"
#include "mcp/arguments.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/listing.hpp"
#include "search/mirror_search.hpp"
#include "sftp/remote_api.hpp"
#include "sftp/remote_exec.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/remote_search.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::mcp {

namespace {

using LinkRef = const std::shared_ptr<sftp::SftpLink>&;

// Runs `op` on the SFTP session of the place (an FTP place has none).
template <class F>
auto on_backend(App& app, const Emplacement& place, F&& op) {
  if (place.kind == Emplacement::Kind::Sftp) {
    return sftp::with_sftp_session(app, app.state<Sftps>(), place.conn, std::forward<F>(op));
  }
  throw CommandError(sftp::kClosedText);
}

// The FTP session of an FTP place ("Connexion fermée" when it has gone).
// Held by the caller for the whole operation, even if the page disconnects.
std::shared_ptr<FtpSession> ftp_of(App& app, const Emplacement& place) {
  return ftp::ftp_session(app.state<Ftps>(), place.conn);
}

bool is_ftp(const Emplacement& place) { return place.kind == Emplacement::Kind::Ftp; }

// What a tool acts on when its path names a link: what the link points to
// (reading, writing, listing, searching), or the entry itself (creating,
// renaming, deleting).
enum class Acts { OnTarget, OnEntry };

// The client's folder as the server resolves it, kept a few seconds per
// connection and folder: every tool call needs it.
class ResolvedRoots {
 public:
  template <class Resolve>
  std::string get(std::uint32_t conn, const std::string& root, Resolve&& resolve) {
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      auto it = known_.find({conn, root});
      if (it != known_.end() && now - it->second.second < kKept) return it->second.first;
    }
    auto resolved = resolve();
    std::lock_guard lock(mutex_);
    if (known_.size() >= kMaxKept) known_.clear();
    known_[{conn, root}] = {resolved, now};
    return resolved;
  }

 private:
  static constexpr auto kKept = std::chrono::seconds(5);
  static constexpr std::size_t kMaxKept = 256;
  std::mutex mutex_;
  std::map<std::pair<std::uint32_t, std::string>, std::pair<std::string, std::chrono::steady_clock::time_point>> known_;
};

ResolvedRoots& resolved_roots() {
  static auto* roots = new ResolvedRoots;
  return *roots;
}

// Confinement as the server sees it, after the check on the text: a link
// inside the client's folder may point outside it. On SFTP the path (for a
// tool that acts on the entry itself, or a name that does not exist yet:
// its folder) is resolved by the server and must lie inside the resolved
// client folder. An FTP server resolves nothing for its clients: the check
// on the text is all there is.
void confine_on_server(App& app, const McpSession& session, const std::string& path, Acts acts) {
  if (is_ftp(session.backend)) return;
  auto base = trimmed_root(session.root);
  // Judged outside the session rule: a refusal is no failure of the
  // connection, to be probed for.
  bool inside = on_backend(app, session.backend, [&](LinkRef l) {
    auto& c = *l->sftp;
    auto root = resolved_roots().get(session.backend.conn, base, [&] { return c.realpath(base.empty() ? "/" : base); });
    std::optional<std::string> resolved;
    if (acts == Acts::OnTarget) {
      try {
        resolved = c.realpath(path);
      } catch (const sftp::SftpError&) {
        // Nothing there yet, or a link the server cannot follow: only a
        // name that is not there at all is judged by its folder.
        try {
          c.lstat(path);
          return false;
        } catch (const sftp::SftpError&) {
        }
      }
    }
    if (!resolved) {
      auto name = fs::last_component(path);
      resolved = name ? fs::join_path(c.realpath(fs::parent_of(path)), *name) : c.realpath(path);
    }
    return fs::is_inside(root, *resolved);
  });
  if (!inside) throw CommandError(outside_root_text(session.root, path));
}

// A path argument confined by its text, then by the server.
std::string confined_arg(App& app, const McpSession& session, const Json& args, const std::string& key, Acts acts) {
  auto path = mcp_string_arg(session.root, args, key);
  confine_on_server(app, session, path, acts);
  return path;
}

constexpr std::size_t kHitLimit = 300;
// The search pattern travels in the command line of an SSH request: a NUL
// there ends the whole SSH connection on the server's side, and a line
// this long is no search an assistant means.
constexpr std::size_t kMaxMotif = 64 * 1024;
constexpr const char* kNoHit = "Aucun résultat.";

// What a search on the back end found, or why it could not run.
struct Found {
  std::vector<search::SearchHit> hits;
  std::string failure;  // empty when the search ran
};

Found search_by_protocol(App& app, const McpSession& session, const std::string& path, const std::string& motif,
                         bool regex) {
  // An FTP server cannot search: the client's mirror is searched instead.
  if (is_ftp(session.backend)) {
    return {search::search_ftp_mirror(app, session.backend.conn, path, motif, regex, kHitLimit, std::nullopt), {}};
  }
  // The search program's messages come back on standard error, so that a
  // bad pattern or a folder that cannot be entered is told from no match.
  auto line = sftp::remote_search_command_with_errors(path, motif, regex, kHitLimit);
  auto run = on_backend(app, session.backend, [&line](LinkRef l) { return sftp::sftp_exec_full(*l->ssh, line); });
  Found found{sftp::parse_grep_output(path, run.out), {}};
  if (!found.hits.empty()) return found;
  // The line ends with status 2 and no output only when it cannot enter the
  // folder; otherwise its status is that of the final `head`.
  if (run.status == 2 && run.out.empty()) {
    found.failure = "Dossier introuvable ou inaccessible : " + relative_to_root(session.root, path);
  } else if (auto err = unicode::trim(sftp::search_errors(run.err)); !err.empty()) {
    found.failure = "Recherche impossible : " + err;
  }
  return found;
}

std::string chercher(App& app, const McpSession& session, const Json& args) {
  auto path = mcp_string_arg(session.root, args, "chemin");
  auto motif = required_string_arg(args, "motif");
  bool regex = flag_arg(args, "regex");
  if (motif.find('\0') != std::string::npos || motif.size() > kMaxMotif) throw CommandError("Motif invalide");
  if (motif.empty()) return kNoHit;
  confine_on_server(app, session, path, Acts::OnTarget);
  auto found = search_by_protocol(app, session, path, motif, regex);
  if (!found.failure.empty()) throw CommandError(found.failure);
  if (found.hits.empty()) return kNoHit;
  std::string out;
  for (const auto& line : format_search_hit(session.root, found.hits)) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  if (found.hits.size() >= kHitLimit) {
    out += "\n… (" + std::to_string(kHitLimit) + " résultats affichés au maximum : affiner le motif ou le chemin)";
  }
  return out;
}

// Non-overlapping occurrences of `needle` (not empty), left to right.
std::size_t count_occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  std::size_t start = 0;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
    out.append(text, start, at - start);
    out += to;
    start = at + from.size();
  }
  out.append(text, start, std::string::npos);
  return out;
}

std::string modifier(App& app, const McpSession& session, const Json& args) {
  auto path = mcp_string_arg(session.root, args, "chemin");
  auto ancien = required_string_arg(args, "ancien");
  auto nouveau = required_string_arg(args, "nouveau");
  if (ancien.empty()) throw CommandError("« ancien » est vide.");
  confine_on_server(app, session, path, Acts::OnTarget);
  auto file = read_by_protocol(app, session.backend, path);
  std::size_t count = count_occurrences(file.content, ancien);
  bool tous = flag_arg(args, "tous");
  if (count == 0) {
    throw CommandError("Passage introuvable : il doit correspondre exactement (espaces et retours compris).");
  }
  if (count >= 2 && !tous) {
    throw CommandError("Passage présent " + std::to_string(count) +
                       " fois : en donner plus de contexte, ou « tous » = vrai.");
  }
  // With one occurrence, replacing all of them replaces that one.
  std::string note;
  write_by_protocol(app, session.backend, path, replace_all(file.content, ancien, nouveau), file.encoding,
                    file.mtime, &note);
  emit_qvl_changed(app, session, path);
  std::size_t replaced = tous ? count : 1;
  return relative_to_root(session.root, path) + " modifié (" + std::to_string(replaced) + " remplacement" +
         (replaced >= 2 ? "s" : "") + ")." + (note.empty() ? "" : " " + note);
}

std::string ecrire(App& app, const McpSession& session, const Json& args) {
  auto path = mcp_string_arg(session.root, args, "chemin");
  auto contenu = required_string_arg(args, "contenu");
  confine_on_server(app, session, path, Acts::OnTarget);
  std::string encoding = "utf-8";
  try {
    encoding = read_by_protocol(app, session.backend, path).encoding;
  } catch (const std::exception&) {
    // No readable text file there: a new file, written as UTF-8.
  }
  std::string note;
  write_by_protocol(app, session.backend, path, contenu, encoding, std::nullopt, &note);
  emit_qvl_changed(app, session, path);
  return relative_to_root(session.root, path) + " écrit." + (note.empty() ? "" : " " + note);
}

std::string creer_dossier(App& app, const McpSession& session, const Json& args) {
  auto path = confined_arg(app, session, args, "chemin", Acts::OnEntry);
  if (is_ftp(session.backend)) {
    ftp::ftp_create_dir(*ftp_of(app, session.backend), path);
  } else {
    on_backend(app, session.backend, [&path](LinkRef l) { sftp::create_dir(*l->sftp, path); });
  }
  emit_qvl_changed(app, session, path);
  return "Dossier " + relative_to_root(session.root, path) + " créé.";
}

std::string renommer(App& app, const McpSession& session, const Json& args) {
  auto from = mcp_string_arg(session.root, args, "de");
  auto to = mcp_string_arg(session.root, args, "vers");
  confine_on_server(app, session, from, Acts::OnEntry);
  confine_on_server(app, session, to, Acts::OnEntry);
  if (is_ftp(session.backend)) {
    ftp::ftp_rename(*ftp_of(app, session.backend), from, to);
  } else {
    on_backend(app, session.backend, [&](LinkRef l) { sftp::rename_entry(*l->sftp, from, to); });
  }
  emit_qvl_changed(app, session, from);
  emit_qvl_changed(app, session, to);
  return relative_to_root(session.root, from) + " → " + relative_to_root(session.root, to);
}

std::string supprimer(App& app, const McpSession& session, const Json& args) {
  auto path = mcp_string_arg(session.root, args, "chemin");
  if (path == confine_path(session.root, ".")) throw CommandError("Refusé : supprimer le dossier du client lui-même.");
  confine_on_server(app, session, path, Acts::OnEntry);
  // A run after a reconnection counts what the first run removed as gone.
  int run = 0;
  if (is_ftp(session.backend)) {
    ftp::ftp_delete(*ftp_of(app, session.backend), path);
  } else {
    on_backend(app, session.backend, [&](LinkRef l) { sftp::delete_path(*l->sftp, path, run++ > 0); });
  }
  emit_qvl_changed(app, session, path);
  return relative_to_root(session.root, path) + " supprimé.";
}

std::string lister(App& app, const McpSession& session, const Json& args) {
  auto path = confined_arg(app, session, args, "chemin", Acts::OnTarget);
  auto entries = list_by_protocol(app, session.backend, path);
  if (entries.empty()) return "(dossier vide)";
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += '\n';
    out += entry_line(e);
  }
  return out;
}

std::string lire(App& app, const McpSession& session, const Json& args) {
  auto path = confined_arg(app, session, args, "chemin", Acts::OnTarget);
  auto file = read_by_protocol(app, session.backend, path);
  return lire_answer(file.content, count_arg(args, "debut", 1), count_arg(args, "nombre", 2000));
}

}  // namespace

std::string entry_line(const fs::DirEntry& e) { return e.is_dir ? e.name + "/" : e.name; }

std::string lire_answer(const std::string& text, std::uint64_t first, std::uint64_t count) {
  const char* data = text.data();
  const std::size_t size = text.size();
  // Count the lines: one per "\n", and text after the last "\n" when any.
  std::uint64_t total = 0;
  std::size_t last_end = 0;
  for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', size - (p - data))));) {
    ++total;
    ++p;
    last_end = static_cast<std::size_t>(p - data);
  }
  if (last_end < size) ++total;

  const std::uint64_t skip = first == 0 ? 0 : first - 1;
  const std::uint64_t remaining = skip < total ? total - skip : 0;
  const std::uint64_t kept = count < remaining ? count : remaining;

  std::string out;
  if (kept > 0) {
    // Find the start of line `skip` (counted from 0).
    std::size_t pos = 0;
    for (std::uint64_t i = 0; i < skip; ++i) {
      pos = static_cast<std::size_t>(static_cast<const char*>(std::memchr(data + pos, '\n', size - pos)) - data) + 1;
    }
    char number[32];
    for (std::uint64_t n = 0; n < kept; ++n) {
      const void* nl = std::memchr(data + pos, '\n', size - pos);
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data) : size;
      std::size_t line_end = end > pos && data[end - 1] == '\r' && nl ? end - 1 : end;
      if (!out.empty()) out += '\n';
      int len = std::snprintf(number, sizeof number, "%6llu\t", static_cast<unsigned long long>(skip + n + 1));
      out.append(number, static_cast<std::size_t>(len));
      out.append(data + pos, line_end - pos);
      pos = end + 1;
    }
  }
  if (count < remaining) {
    if (!out.empty()) out += '\n';
    out += "… (" + std::to_string(total) + " lignes au total ; lire la suite avec « debut »)";
  }
  return out.empty() ? "(fichier vide)" : out;
}

fs::FileContent read_by_protocol(App& app, const Emplacement& place, const std::string& path) {
  if (is_ftp(place)) return ftp::ftp_read(*ftp_of(app, place), path);
  auto entry = sftp::find_connection(app.state<Sftps>(), place.conn);
  return on_backend(app, place, [&](LinkRef l) { return sftp::read_text(*l->sftp, path, &entry->stamps); });
}

std::uint64_t write_by_protocol(App& app, const Emplacement& place, const std::string& path,
                                const std::string& content, const std::string& encoding,
                                std::optional<std::uint64_t> expected, std::string* note) {
  // Encoded first: a Latin-1 refusal comes before the connection is looked up.
  auto bytes = fs::encode_content(content, encoding);
  if (is_ftp(place)) return ftp::ftp_write(*ftp_of(app, place), path, bytes, expected, note);
  if (place.kind != Emplacement::Kind::Sftp) throw CommandError(sftp::kClosedText);
  // The page's saves and the assistant's writes are the same save, and share
  // the connection's record of what was last read or written.
  return sftp::sftp_save(app, app.state<Sftps>(), place.conn, path, bytes, expected, note);
}

std::vector<std::string> format_search_hit(const std::string& root, const std::vector<search::SearchHit>& hits) {
  std::vector<std::string> lines;
  lines.reserve(hits.size());
  for (const auto& h : hits) {
    lines.push_back(relative_to_root(root, h.path) + ":" + std::to_string(h.line) + ":" + h.text);
  }
  return lines;
}

std::vector<fs::DirEntry> list_by_protocol(App& app, const Emplacement& place, const std::string& path) {
  if (is_ftp(place)) return ftp::ftp_list(*ftp_of(app, place), path);
  return on_backend(app, place, [&path](LinkRef l) { return sftp::list_dir(*l->sftp, path); });
}

ToolOutcome mcp_tool_call(App& app, const McpSession& session, const std::string& name, const Json& args) {
  try {
    if (name == "lister") return {true, lister(app, session, args)};
    if (name == "lire") return {true, lire(app, session, args)};
    if (name == "chercher") return {true, chercher(app, session, args)};
    if (name == "modifier") return {true, modifier(app, session, args)};
    if (name == "ecrire") return {true, ecrire(app, session, args)};
    if (name == "creer_dossier") return {true, creer_dossier(app, session, args)};
    if (name == "renommer") return {true, renommer(app, session, args)};
    if (name == "supprimer") return {true, supprimer(app, session, args)};
    return {false, "Outil inconnu : " + name};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "Erreur inconnue"};
  }
}

}  // namespace tarnel::mcp
