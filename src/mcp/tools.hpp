#pragma once
// The tool calls of the assistant server: dispatch by name, the reading tools
// and the back ends they run on.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fs/records.hpp"
#include "lib/json.hpp"
#include "mcp/mcp_state.hpp"
#include "search/search.hpp"

namespace tarnel {
class App;
}

namespace tarnel::mcp {

// The eight tools with their descriptions and argument schemas, in catalogue
// order; built afresh on every call.
Json mcp_tool_catalogue();

// The one text a tool call ends with.
struct ToolOutcome {
  bool ok = false;
  std::string text;
};

// Runs one tool call on the session's back end, on the calling thread, and
// never throws: every failure becomes the outcome's text.
ToolOutcome mcp_tool_call(App& app, const McpSession& session, const std::string& name, const Json& args);

// One line of the `lister` answer: the name, with "/" after a folder's.
std::string entry_line(const fs::DirEntry& e);

// The `lire` answer for a text: lines `first` (0 counts as 1) onwards, at
// most `count` of them, each numbered; a trailer when lines remain after the
// window; "(fichier vide)" when there is nothing to show.
std::string lire_answer(const std::string& text, std::uint64_t first, std::uint64_t count);

// Reads a whole text file on the back end, with the editor's limits and
// decoding. Throws with the text for the assistant.
fs::FileContent read_by_protocol(App& app, const Emplacement& place, const std::string& path);

// Writes a whole text file on the back end in that encoding ("latin-1" or
// UTF-8), guarded by the expected modification time when one is given;
// returns the new time. Throws with the text for the assistant ("CONFLIT"
// when the guard finds another time). `note`, when given, gets what a write
// that succeeded leaves to tell (an old file set aside that the server
// kept), else the empty text.
std::uint64_t write_by_protocol(App& app, const Emplacement& place, const std::string& path,
                                const std::string& content, const std::string& encoding,
                                std::optional<std::uint64_t> expected, std::string* note = nullptr);

// One "{path}:{line}:{text}" line per hit, the path relative to the root.
std::vector<std::string> format_search_hit(const std::string& root, const std::vector<search::SearchHit>& hits);

// Lists a folder on the back end in the listing order. Throws with the text
// for the assistant.
std::vector<fs::DirEntry> list_by_protocol(App& app, const Emplacement& place, const std::string& path);

}  // namespace tarnel::mcp
