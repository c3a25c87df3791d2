// The page's commands of the assistants: the hook-up and the assistant list.
#include <cstdlib>

#include "lib/app.hpp"
#include "lib/clock.hpp"
#include "lib/command.hpp"
#include "lib/commands.hpp"
#include "mcp/agents.hpp"
#include "mcp/hookup.hpp"

namespace tarnel {

namespace {

// Where programs are looked for: the core's PATH, or without one the folders
// the C library's own look-up uses.
std::string search_path() {
  const char* p = std::getenv("PATH");
  return p ? p : "/bin:/usr/bin";
}

}  // namespace

void register_mcp_commands(CommandTable& t) {
  // Checks one "Agent" value against agent_fields. A strict_json error becomes the returned text
  // instead of an exception, and nullopt accepts the record.
  t.add_record_reader("Agent", [](const Json& v) -> std::optional<std::string> {
    try {
      strict_json::read_record(strict_json::from_json(v), agents::agent_fields(), false);
      return std::nullopt;
    } catch (const strict_json::Error& e) {
      return std::string(e.what());
    }
  });

  t.add({"mcp_session",
         {Param::page("branchement", "s"), Param::page("protocol", "s"), Param::page("conn", "u32"),
          Param::page("root", "s"), Param::page("label", "s"), Param::page("host", "s"), Param::shell("app"),
          Param::shell("Mcp")},
         Shape::Sync, [](Call& c) -> Result {
           // Arguments are read by position, 0 to 5, in the order of the page parameters above.
           // conn is declared u32, so narrowing uint's result loses nothing the page could send.
           mcp::HookupRequest req;
           req.branchement = c.args.text(0);
           req.protocol = c.args.text(1);
           req.conn = static_cast<std::uint32_t>(c.args.uint(2));
           req.root = c.args.text(3);
           req.label = c.args.text(4);
           req.host = c.args.text(5);
           // The session goes into the app's Mcp state, which the server thread shares, and the
           // page gets the folder and arguments as JSON.
           return mcp::launch_to_json(mcp::mcp_session(c.app.state<Mcp>(), req));
         }});

  t.add({"agents_list", {Param::shell("app")}, Shape::Sync,
         [](Call&) -> Result { return agents::agents_to_json(agents::load_agents()); }});

  t.add({"agents_save", {Param::page("agents", "[Agent]"), Param::shell("app")}, Shape::AsyncPool,
         [](Call& c) -> Result {
           // One time for every new id of this save.
           auto ms = unix_time_ms();
           std::vector<agents::Agent> list;
           // Each record is validated again while it is converted. One bad record throws
           // strict_json::Error out of the loop, so save_agents never runs and nothing of this
           // list is saved.
           for (const auto& v : c.args.raw(0)) {
             list.push_back(agents::agent_from_record(
                 strict_json::read_record(strict_json::from_json(v), agents::agent_fields(), false)));
           }
           // A negative clock reading becomes 0 instead of wrapping when cast to unsigned. For
           // example, ms = -5 gives 0 and ms = 1700 gives 1700.
           return agents::agents_to_json(agents::save_agents(std::move(list), ms < 0 ? 0 : static_cast<std::uint64_t>(ms)));
         }});

  t.add({"agents_installed", {Param::page("commands", "[s]")}, Shape::Sync, [](Call& c) -> Result {
           // Only the first word of each command is looked up, in the folders given by
           // search_path.
           auto found = agents::commands_installed(agents::command_first_words(c.args.texts(0)), search_path());
           Json a = Json::array();
           // One JSON boolean per flag, in the order commands_installed returned them.
           for (bool b : found) a.push_back(b);
           return a;
         }});
}

}  // namespace tarnel
