#pragma once
// The user's assistant list ("agents.json" in the data folder) and the check
// of which assistant programs are installed.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"
#include "lib/strict_json.hpp"

namespace tarnel::agents {

inline constexpr const char* kAgentsFile = "agents.json";

struct Agent {
  std::string id;
  std::string name;
  std::string command;      // typed into a terminal as it stands
  std::string branchement;  // "", "claude" or "opencode"
};

// The four members, all texts, all required.
const std::vector<strict_json::Field>& agent_fields();

// The entry {id, name, command, branchement = id}.
Agent default_agent_entry(const std::string& id, const std::string& name, const std::string& command);
// The list answered while "agents.json" does not exist.
std::vector<Agent> ready_made_agents();

Json agents_to_json(const std::vector<Agent>& list);
Agent agent_from_record(const Json& record);

// The file's text: pretty, members in declared order, no final line break.
std::string agents_file_text(const std::vector<Agent>& list);

// Reads "agents.json"; the ready-made list when it does not exist.
// Throws CommandError (the system's text, or the reader's with line and
// column).
std::vector<Agent> load_agents();

// Trims names and commands, checks every entry, gives entries without an id
// "agent:{now_ms}:{position}", then replaces the file. Nothing is written
// when an entry is refused, nor over a file that load_agents cannot read
// (its error is the answer). Answers the list as saved.
std::vector<Agent> save_agents(std::vector<Agent> list, std::uint64_t now_ms);

// The first word of each command: after leading white space, up to the next
// white space (Unicode White_Space); empty when the command has none.
std::vector<std::string> command_first_words(const std::vector<std::string>& commands);

// For each word: whether a program of that name is found on `search_path`
// (see platform::program_exists). An empty word is false without a look-up.
std::vector<bool> commands_installed(const std::vector<std::string>& words, std::string_view search_path);

}  // namespace tarnel::agents
