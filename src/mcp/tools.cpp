#include "mcp/tools.hpp"

#include <cstdio>
#include <cstring>
#include <exception>

#include "lib/app.hpp"
#include "lib/command.hpp"
#include "mcp/arguments.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/listing.hpp"
#include "sftp/remote_ops.hpp"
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

std::string lister(App& app, const McpSession& session, const Json& args) {
  auto path = mcp_string_arg(session.root, args, "chemin");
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
  auto path = mcp_string_arg(session.root, args, "chemin");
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
  if (place.kind == Emplacement::Kind::Ftp) {
    return ftp::ftp_read(*ftp::ftp_session(app.state<Ftps>(), place.conn), path);
  }
  return on_backend(app, place, [&path](LinkRef l) { return sftp::read_text(*l->sftp, path); });
}

std::vector<fs::DirEntry> list_by_protocol(App& app, const Emplacement& place, const std::string& path) {
  if (place.kind == Emplacement::Kind::Ftp) {
    return ftp::ftp_list(*ftp::ftp_session(app.state<Ftps>(), place.conn), path);
  }
  return on_backend(app, place, [&path](LinkRef l) { return sftp::list_dir(*l->sftp, path); });
}

ToolOutcome mcp_tool_call(App& app, const McpSession& session, const std::string& name, const Json& args) {
  try {
    if (name == "lister") return {true, lister(app, session, args)};
    if (name == "lire") return {true, lire(app, session, args)};
    for (const char* later : {"chercher", "modifier", "ecrire", "creer_dossier", "renommer", "supprimer"}) {
      if (name == later) return {false, "Outil indisponible dans cette version : " + name};
    }
    return {false, "Outil inconnu : " + name};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "Erreur inconnue"};
  }
}

}  // namespace tarnel::mcp
