#include "mcp/hookup.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <nlohmann/json.hpp>

#include "fs/paths.hpp"
#include "fs/posix.hpp"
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

// The application's local data folder: the user's data folder + the
// identifier (the window keeps its site data there too).
std::filesystem::path local_data_dir() { return std::filesystem::path(g_get_user_data_dir()) / folders::kIdentifier; }

// The longest client folder name kept whole, in bytes (a folder name may
// have 255).
constexpr std::size_t kMaxFolderName = 120;

// Opens the folder `name` in the open folder `parent`, never through a link:
// made (mode 0700) when absent, a link found there replaced by a folder.
// With `tighten` an existing folder gets mode 0700 too.
fs::UniqueFd private_folder_at(int parent, const std::string& name, bool tighten) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    fs::UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) {
      if (tighten && ::fchmod(fd.get(), 0700) != 0) throw_os_error(errno);
      return fd;
    }
    int err = errno;
    if (err == ENOENT) {
      if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) throw_os_error(errno);
      continue;
    }
    struct stat st;
    if ((err == ELOOP || err == ENOTDIR) && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      if (::unlinkat(parent, name.c_str(), 0) != 0 && errno != ENOENT) throw_os_error(errno);
      continue;
    }
    throw_os_error(err);
  }
  throw_os_error(ELOOP);
}

// The client's folder, opened. The local data folder and its parents are the
// user's own (the window keeps its data there too) and are taken as they
// are, links included; from "assistants" down no link is followed.
fs::UniqueFd open_client_folder(const std::string& name) {
  auto data = local_data_dir();
  if (g_mkdir_with_parents(data.c_str(), 0700) != 0) throw_os_error(errno);
  fs::UniqueFd top(::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) throw_os_error(errno);
  auto assistants = private_folder_at(top.get(), "assistants", true);
  return private_folder_at(assistants.get(), name, true);
}

std::string path_text(const std::filesystem::path& p) { return unicode::lossy_utf8(p.string()); }

}  // namespace

Json launch_to_json(const AgentLaunch& launch) {
  Json o = Json::object();
  o["cwd"] = launch.cwd;
  o["args"] = launch.args;
  return o;
}

std::filesystem::path assistants_dir() { return local_data_dir() / "assistants"; }

std::string client_folder_name(const std::string& label) {
  auto name = fs::label_folder_name(label);
  if (name.find_first_not_of('.') == std::string::npos) return "_";
  if (name.size() <= kMaxFolderName) return name;
  std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(name.data()), name.size()),
      g_free);
  // Cut on a character's first byte.
  std::size_t keep = kMaxFolderName - 13;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + "-" + std::string(digest.get(), 12);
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
  auto folder = assistants_dir() / name;
  auto dir = open_client_folder(name);

  auto token = new_token();
  mcp.sessions->insert(token, McpSession{req.root, req.label, backend});
  std::uint16_t port = mcp.port();

  AgentLaunch launch;
  launch.cwd = path_text(folder);
  if (claude) {
    auto config = folder / "mcp.json";
    write_file_atomic_at(dir.get(), "mcp.json", claude_config(token, port));
    launch.args = {"--mcp-config", path_text(config), "--allowedTools"};
    for (const char* tool : kReadOnlyTools) launch.args.push_back(std::string("mcp__distant__") + tool);
  } else {
    write_file_atomic_at(dir.get(), "opencode.json", opencode_config(token, port));
  }
  auto text = instruction_text(req);
  write_file_atomic_at(dir.get(), "CLAUDE.md", text);
  write_file_atomic_at(dir.get(), "AGENTS.md", text);
  return launch;
}

}  // namespace tarnel::mcp
