#pragma once
// Hooking an assistant program up to one client: a new session of the
// assistant server, and in a per-client folder the assistant's configuration
// file (address and token) and its instruction files.
#include <filesystem>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "mcp/mcp_state.hpp"

namespace tarnel::mcp {

struct HookupRequest {
  std::string branchement;  // "claude" or "opencode"
  std::string protocol;     // "sftp" or "ftp"
  std::uint32_t conn = 0;
  std::string root;
  std::string label;
  std::string host;
};

// What the page starts the assistant with: its folder and the arguments
// that follow its command.
struct AgentLaunch {
  std::string cwd;
  std::vector<std::string> args;
};

Json launch_to_json(const AgentLaunch& launch);

// The folder that holds the assistants' files: the application's local data
// folder + "assistants".
std::filesystem::path assistants_dir();

// The name of a client's folder under "assistants": the label's folder name,
// or "_" when that is empty or only dots (never "." or ".."). A name too long
// for a folder keeps its first characters and ends with a short hash of the
// whole, so two long names stay apart.
std::string client_folder_name(const std::string& label);

// 24 bytes of the system's secure random source as 48 lower-case hex digits.
// Throws CommandError with the system's text.
std::string new_token();

// The texts of the files, for a token, a port and the request.
std::string claude_config(const std::string& token, std::uint16_t port);
std::string opencode_config(const std::string& token, std::uint16_t port);
std::string instruction_text(const HookupRequest& req);

// The whole hook-up. Throws CommandError; what was done before a failure
// stays done.
AgentLaunch mcp_session(Mcp& mcp, const HookupRequest& req);

}  // namespace tarnel::mcp
