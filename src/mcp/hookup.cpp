#include "mcp/hookup.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "fs/paths.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "lib/os_error.hpp"
#include "lib/unicode.hpp"
#include "platform/folders.hpp"

namespace tarnel::mcp {

namespace {

// The read-only tools, which an assistant may use without asking.
constexpr const char* kReadOnlyTools[] = {"lister", "lire", "chercher"};

constexpr const char* kOpencodeSchema = "https://opencode.ai/config.json";

std::string address(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

// Configuration files keep their keys in byte order: a plain (sorted) JSON
// object, written pretty without a final line break.
std::string sorted_pretty(const nlohmann::json& v) {
  return v.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// Creates a folder (and its parents) and gives it mode 0700, also when it
// already existed.
void private_folder(const std::filesystem::path& dir) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) throw_os_error(errno);
  if (::chmod(dir.c_str(), 0700) != 0) throw_os_error(errno);
}

// Creates or truncates `path` and writes `text`; `mode` is set also on a file
// that already existed.
void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode, bool force_mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw_os_error(errno);
  int err = force_mode && ::fchmod(fd, mode) != 0 ? errno : write_all(fd, text);
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) throw_os_error(err);
}

std::string path_text(const std::filesystem::path& p) { return unicode::lossy_utf8(p.string()); }

}  // namespace

Json launch_to_json(const AgentLaunch& launch) {
  Json o = Json::object();
  o["cwd"] = launch.cwd;
  o["args"] = launch.args;
  return o;
}

std::filesystem::path assistants_dir() { return folders::cache_dir() / "assistants"; }

std::string client_folder_name(const std::string& label) {
  auto name = fs::label_folder_name(label);
  if (name.find_first_not_of('.') == std::string::npos) return "_";
  return name;
}

std::string new_token() {
  unsigned char bytes[24];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(48);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0f];
  }
  return out;
}

std::string claude_config(const std::string& token, std::uint16_t port) {
  nlohmann::json distant = {{"headers", bearer(token)}, {"type", "http"}, {"url", address(port)}};
  return sorted_pretty({{"mcpServers", {{"distant", distant}}}});
}

std::string opencode_config(const std::string& token, std::uint16_t port) {
  nlohmann::json distant = {
      {"enabled", true}, {"headers", bearer(token)}, {"type", "remote"}, {"url", address(port)}};
  nlohmann::json permission = {{"distant_*", "ask"}};
  for (const char* tool : kReadOnlyTools) permission[std::string("distant_") + tool] = "allow";
  return sorted_pretty({{"$schema", kOpencodeSchema}, {"mcp", {{"distant", distant}}}, {"permission", permission}});
}

std::string instruction_text(const HookupRequest& req) {
  std::string protocol;
  for (char c : req.protocol) protocol += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return "# Client : " + req.label + "\n" +
         "\n" +
         "Les fichiers de ce client sont sur le serveur **" + req.host + "** (" + protocol + "), dans `" + req.root +
         "`.\n" +
         "Ce dossier local est vide : ne cherche pas les fichiers ici.\n" +
         "\n" +
         "- Utilise uniquement les outils du serveur MCP **distant** : `lister`, `lire`, `chercher`, `modifier`,\n" +
         "`ecrire`, `creer_dossier`, `renommer`, `supprimer`. Les chemins sont relatifs à `" + req.root + "`.\n" +
         "- Pour un fichier existant, préfère `modifier` (remplacement exact) à `ecrire`.\n" +
         "- Les modifications partent directement sur le serveur, souvent en production : prudence,\n" +
         "et annonce ce que tu vas changer avant de le faire.\n";
}

AgentLaunch mcp_session(Mcp& mcp, const HookupRequest& req) {
  Emplacement backend;
  if (req.protocol == "ftp") {
    backend = Emplacement{Emplacement::Kind::Ftp, req.conn};
  } else if (req.protocol == "sftp") {
    backend = Emplacement{Emplacement::Kind::Sftp, req.conn};
  } else {
    throw CommandError("Protocole inconnu");
  }
  const bool claude = req.branchement == "claude";
  if (!claude && req.branchement != "opencode") {
    throw CommandError(
        "cet assistant ne sait pas se brancher sur un client (réglage « Branchement » des assistants).");
  }
  auto name = client_folder_name(req.label);
  auto base = assistants_dir();
  auto folder = base / name;
  private_folder(base);
  private_folder(folder);

  auto token = new_token();
  mcp.sessions->insert(token, McpSession{req.root, req.label, backend});
  std::uint16_t port = mcp.port();

  AgentLaunch launch;
  launch.cwd = path_text(folder);
  if (claude) {
    auto config = folder / "mcp.json";
    write_file(config, claude_config(token, port), 0600, true);
    launch.args = {"--mcp-config", path_text(config), "--allowedTools"};
    for (const char* tool : kReadOnlyTools) launch.args.push_back(std::string("mcp__distant__") + tool);
  } else {
    write_file(folder / "opencode.json", opencode_config(token, port), 0600, true);
  }
  auto text = instruction_text(req);
  write_file(folder / "CLAUDE.md", text, 0644, false);
  write_file(folder / "AGENTS.md", text, 0644, false);
  return launch;
}

}  // namespace tarnel::mcp
