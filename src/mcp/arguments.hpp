#pragma once
// Path confinement and the readers of tool arguments. Pure functions on texts
// and the JSON arguments; failures are thrown as CommandError with the text
// the assistant receives.
#include <cstdint>
#include <string>

#include "lib/json.hpp"

namespace tarnel::mcp {

// The root without its trailing "/" characters.
std::string trimmed_root(const std::string& root);

// The requested path made absolute (relative paths below the root), with
// empty and "." segments dropped and ".." applied (never above "/"); refused
// with "Refusé : {} est hors du dossier du client ({})." when it is neither
// the root nor below it (whole segments, byte comparison). An empty root, or
// one made only of "/", accepts every path.
std::string confine_path(const std::string& root, const std::string& requested);

// The refusal of a path outside the client's folder: "Refusé : {path} est
// hors du dossier du client ({root without its trailing "/"})."
std::string outside_root_text(const std::string& root, const std::string& path);

// A confined path named relative to the root, or "." for the root itself.
std::string relative_to_root(const std::string& root, const std::string& path);

// A path argument: the member when it is a JSON string, else "."; refused
// with "Chemin invalide" when it holds a NUL, is longer than the system's
// path limit or is not UTF-8, then confined.
std::string mcp_string_arg(const std::string& root, const Json& args, const std::string& key);

// A required text: the member when it is a JSON string (empty included),
// else refused with "Paramètre « {} » manquant".
std::string required_string_arg(const Json& args, const std::string& key);

// A flag: true only for the JSON literal true.
bool flag_arg(const Json& args, const std::string& key);

// A count: a JSON integer from 0 to the largest unsigned 64-bit value, else
// the default.
std::uint64_t count_arg(const Json& args, const std::string& key, std::uint64_t fallback);

}  // namespace tarnel::mcp
