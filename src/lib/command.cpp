/*
 * Parses argument type forms, keeps command rows and record readers by name, and checks a
 * request's arguments against a command's parameters before any body runs. extract_args walks the
 * page parameters in declaration order, parses each type, checks presence and type (each element
 * of a list, records through their reader) and refuses NUL bytes in path texts. The values it
 * gives keep that order, so a body's Args positions count page parameters only. Readers are looked
 * up at check time, so a reader added after its commands still applies.
 */
#include "lib/command.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "lib/path_text.hpp"

namespace tarnel {

// "?" is taken before the brackets: "?[Client]" is an optional list of Client records, while
// "[?s]" throws because "?s" is no base. Any word starting with a capital letter is a record name.
ArgType ArgType::parse(const std::string& form) {
  ArgType t;
  std::string s = form;
  if (!s.empty() && s[0] == '?') {
    t.optional = true;
    s.erase(0, 1);
  }
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') {
    t.list = true;
    s = s.substr(1, s.size() - 2);
  }
  if (s == "s") t.base = Base::Text;
  else if (s == "b") t.base = Base::Flag;
  else if (s == "u16") t.base = Base::U16;
  else if (s == "u32") t.base = Base::U32;
  else if (s == "u64") t.base = Base::U64;
  else if (s == "map") t.base = Base::TextMap;
  else if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    t.base = Base::Record;
    t.record = s;
  } else {
    throw std::logic_error("type d'argument inconnu : " + form);
  }
  return t;
}

// Rebuilds the canonical form, so parse("?[u16]").form() gives "?[u16]" back.
std::string ArgType::form() const {
  std::string s;
  switch (base) {
    case Base::Text: s = "s"; break;
    case Base::Flag: s = "b"; break;
    case Base::U16: s = "u16"; break;
    case Base::U32: s = "u32"; break;
    case Base::U64: s = "u64"; break;
    case Base::TextMap: s = "map"; break;
    case Base::Record: s = record; break;
  }
  if (list) s = "[" + s + "]";
  if (optional) s = "?" + s;
  return s;
}

void CommandTable::add(Command cmd) {
  for (const auto& p : cmd.params) {
    // The parsed type is dropped; parsing only makes a typo throw at registration rather than at
    // the first request. Shell-supplied parameters are not type forms and are skipped.
    if (p.from_page()) ArgType::parse(p.type);  // throws on a typo in a row
  }
  if (!cmd.queue.empty() && cmd.shape != Shape::AsyncPool) {
    throw std::logic_error("file d'attente d'une commande hors du pool : " + cmd.name);
  }
  auto name = cmd.name;
  // The name is copied first because cmd is moved into the map; on a duplicate the first row stays
  // and this throws.
  if (!rows_.emplace(name, std::move(cmd)).second) {
    throw std::logic_error("commande déjà déclarée : " + name);
  }
}

const Command* CommandTable::find(const std::string& name) const {
  auto it = rows_.find(name);
  return it == rows_.end() ? nullptr : &it->second;
}

void CommandTable::add_record_reader(const std::string& record, RecordReader reader) {
  readers_[record] = std::move(reader);
}

const RecordReader* CommandTable::record_reader(const std::string& record) const {
  auto it = readers_.find(record);
  return it == readers_.end() ? nullptr : &it->second;
}

namespace {

// Returns an empty text when `v` is accepted as one element of base type `t`,
// else what was expected.
std::string check_base(const CommandTable& table, const ArgType& t, const Json& v) {
  // Only unsigned JSON numbers pass, up to max: 70000 fails u16; for u64 every unsigned integer
  // passes.
  auto check_uint = [&](std::uint64_t max, const char* expected) -> std::string {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= max) return "";
    // A non-negative integer in a signed slot cannot occur: the reader stores
    // those as unsigned. Negative, fractional and too large numbers land here.
    return expected;
  };
  switch (t.base) {
    case ArgType::Base::Text:
      return v.is_string() ? "" : "texte attendu";
    case ArgType::Base::Flag:
      return v.is_boolean() ? "" : "true ou false attendu";
    case ArgType::Base::U16:
      return check_uint(std::numeric_limits<std::uint16_t>::max(), "entier de 0 à 65535 attendu");
    case ArgType::Base::U32:
      return check_uint(std::numeric_limits<std::uint32_t>::max(),
                        "entier de 0 à 4294967295 attendu");
    case ArgType::Base::U64:
      return check_uint(std::numeric_limits<std::uint64_t>::max(),
                        "entier positif sur 64 bits attendu");
    case ArgType::Base::TextMap:
      if (!v.is_object()) return "objet de textes attendu";
      // Every value must be a text; an empty object passes.
      for (const auto& item : v.items()) {
        if (!item.value().is_string()) return "objet de textes attendu";
      }
      return "";
    case ArgType::Base::Record: {
      if (!v.is_object()) return "objet " + t.record + " attendu";
      // With no reader for the record name, any object passes.
      if (const auto* reader = table.record_reader(t.record)) {
        if (auto err = (*reader)(v)) return *err;
      }
      return "";
    }
  }
  return "type inconnu";
}

// Keys whose texts name files or folders, locally or on a server. The
// system cuts a path at its first NUL, so "a.txt\0.bak" would reach a.txt:
// such a text is refused before any body runs.
bool names_path(const std::string& key) {
  // Built once, on the first call.
  static const std::set<std::string> keys = {
      "path", "paths", "from", "to", "dir", "dirs", "defaultDir", "cwd", "program", "appPath",
      "dossier", "fichier", "nom", "root", "racine", "target", "into"};
  return keys.count(key) > 0;
}

bool holds_nul(const Json& v) {
  // Texts are checked and arrays are walked recursively; objects, numbers and flags count as free
  // of NUL.
  if (v.is_string()) return path_holds_nul(v.get_ref<const std::string&>());
  if (v.is_array()) {
    for (const auto& el : v) {
      if (holds_nul(el)) return true;
    }
  }
  return false;
}

// A path argument, a list of them, or a record's path fields holding a NUL.
bool bad_path(const std::string& key, const Json& v) {
  // When the key itself names a path, only its texts are checked. Otherwise the value, or each
  // element of an array, is taken as a record and only its top-level fields named like paths are
  // checked. Example: key "source" holding {"path": "a\0b"} is refused.
  if (names_path(key)) return holds_nul(v);
  auto record_fields = [](const Json& r) {
    if (!r.is_object()) return false;
    for (const auto& item : r.items()) {
      if (names_path(item.key()) && holds_nul(item.value())) return true;
    }
    return false;
  };
  if (v.is_array()) return std::any_of(v.begin(), v.end(), record_fields);
  return record_fields(v);
}

}  // namespace

Args extract_args(const CommandTable& table, const Command& cmd, const Json& args) {
  // A null argument value counts as an empty object, so a command with only optional parameters
  // accepts it.
  static const Json empty = Json::object();
  const Json& obj = args.is_null() ? empty : args;
  if (!obj.is_object()) {
    throw CommandError(cmd.name + " : les arguments doivent former un objet JSON");
  }
  std::vector<Json> values;
  for (const auto& p : cmd.params) {
    if (!p.from_page()) continue;
    auto t = ArgType::parse(p.type);
    auto it = obj.find(p.key);
    // A missing key and an explicit null are treated alike; an optional one keeps its slot as null
    // so later positions stay aligned.
    if (it == obj.end() || it->is_null()) {
      if (t.optional) {
        values.emplace_back(nullptr);
        continue;
      }
      throw CommandError(cmd.name + " : argument « " + p.key + " » manquant");
    }
    const Json& v = *it;
    std::string why;
    // The first failing element ends the check, and its reason gets the prefix "élément invalide :
    // ".
    if (t.list) {
      if (!v.is_array()) {
        why = "liste attendue";
      } else {
        for (const auto& el : v) {
          why = check_base(table, t, el);
          if (!why.empty()) {
            why = "élément invalide : " + why;
            break;
          }
        }
      }
    } else {
      why = check_base(table, t, v);
    }
    if (!why.empty()) {
      throw CommandError(cmd.name + " : argument « " + p.key + " » invalide : " + why);
    }
    // Runs after the type check; this error text does not name the command or the key, unlike the
    // others.
    if (bad_path(p.key, v)) throw CommandError(kInvalidPathText);
    values.push_back(v);
  }
  return Args(std::move(values));
}

}  // namespace tarnel
