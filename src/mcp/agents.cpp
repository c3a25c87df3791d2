/*
 * Keeps the user's assistant list as a JSON record list in the data folder and tells which
 * assistant programs can be found. load_agents reads the file with the strict reader against
 * agent_fields and answers the ready-made list when read_text_file gives no text. save_agents
 * trims and checks entries, builds the text, then takes the data-file lock and reloads before
 * replacing, so a file it cannot read stops the write. command_first_words gives the words that
 * commands_installed looks up.
 */
#include "mcp/agents.hpp"

#include <cstdlib>

#include "fs/data_files.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "lib/unicode.hpp"
#include "platform/path_search.hpp"

namespace tarnel::agents {

using strict_json::Field;

// The static is built once on first call and shared by every later read.
const std::vector<Field>& agent_fields() {
  static const std::vector<Field> fields = {
      {"id", Field::Type::Text, true},
      {"name", Field::Type::Text, true},
      {"command", Field::Type::Text, true},
      {"branchement", Field::Type::Text, true},
  };
  return fields;
}

Agent default_agent_entry(const std::string& id, const std::string& name, const std::string& command) {
  // The id doubles as branchement, so both ready-made entries carry a value that save_agents
  // accepts.
  return Agent{id, name, command, id};
}

std::vector<Agent> ready_made_agents() {
  return {default_agent_entry("claude", "Claude Code", "claude"),
          default_agent_entry("opencode", "OpenCode", "opencode")};
}

Json agents_to_json(const std::vector<Agent>& list) {
  Json a = Json::array();
  for (const auto& x : list) {
    Json o = Json::object();
    o["id"] = x.id;
    o["name"] = x.name;
    o["command"] = x.command;
    o["branchement"] = x.branchement;
    a.push_back(std::move(o));
  }
  return a;
}

Agent agent_from_record(const Json& r) {
  return Agent{r.at("id").get<std::string>(), r.at("name").get<std::string>(),
               r.at("command").get<std::string>(), r.at("branchement").get<std::string>()};
}

std::string agents_file_text(const std::vector<Agent>& list) {
  return strict_json::pretty(agents_to_json(list));
}

std::vector<Agent> load_agents() {
  auto text = read_text_file(data_file_path(kAgentsFile));
  if (!text) return ready_made_agents();
  std::vector<Agent> out;
  try {
    for (const auto& r : strict_json::read_record_list(*text, agent_fields())) out.push_back(agent_from_record(r));
  } catch (const strict_json::Error& e) {
    // The reader's error is rethrown as CommandError so callers get one error type, with its text
    // unchanged.
    throw CommandError(e.what());
  }
  return out;
}

std::vector<Agent> save_agents(std::vector<Agent> list, std::uint64_t now_ms) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto& a = list[i];
    a.name = unicode::trim(a.name);
    a.command = unicode::trim(a.command);
    // Trimming runs first, so a name or command of only spaces is refused too.
    if (a.name.empty() || a.command.empty()) {
      throw CommandError("Chaque assistant a besoin d'un nom et d'une commande.");
    }
    // An empty branchement is allowed; any other value but the two known words is refused.
    if (!a.branchement.empty() && a.branchement != "opencode" && a.branchement != "claude") {
      throw CommandError("Branchement inconnu : " + a.branchement);
    }
    // For example, now_ms 1700 and position 2 give "agent:1700:2"; the position keeps ids made in
    // one save distinct.
    if (a.id.empty()) a.id = "agent:" + std::to_string(now_ms) + ":" + std::to_string(i);
  }
  // The text is built before the lock is taken, so the lock covers only the reload and the
  // replacement.
  auto text = agents_file_text(list);
  DataFileLock lock(kAgentsFile);
  // A list that cannot be read is never replaced: it may hold the user's
  // own edits, with one fault. Its error stands until it is mended or
  // removed.
  (void)load_agents();
  fs::replace_data_file(kAgentsFile, text);
  return list;
}

std::vector<std::string> command_first_words(const std::vector<std::string>& commands) {
  std::vector<std::string> out;
  out.reserve(commands.size());
  for (const auto& c : commands) {
    std::size_t i = 0;
    std::size_t start = c.size();
    std::size_t end = c.size();
    // With "  claude --x", start becomes 2 at 'c' and end becomes 8 at the next space, giving
    // "claude". A command of only white space leaves start at size, so the word is empty. With no
    // white space after the word, end stays at size.
    while (i < c.size()) {
      std::size_t at = i;
      bool white = unicode::is_white_space(unicode::next_code_point(c, i));
      if (start == c.size()) {
        if (!white) start = at;
      } else if (white) {
        end = at;
        break;
      }
    }
    out.push_back(c.substr(start, end - start));
  }
  return out;
}

std::vector<bool> commands_installed(const std::vector<std::string>& words, std::string_view search_path) {
  std::vector<bool> out;
  out.reserve(words.size());
  for (const auto& w : words) out.push_back(!w.empty() && platform::program_exists(w, search_path));
  return out;
}

}  // namespace tarnel::agents
