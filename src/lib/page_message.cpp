#include "lib/page_message.hpp"

#include <cstdio>

#include "lib/strict_json.hpp"

namespace tarnel {
namespace {

const char* type_name(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "un booléen";
  if (v.is_number()) return "un nombre";
  if (v.is_string()) return "un texte";
  if (v.is_array()) return "une liste";
  return "un objet";
}

// A value of the page inside a fault text: its JSON form, cut short, on one
// line.
std::string shown(const Json& v) {
  constexpr std::size_t kMax = 60;
  std::string t = to_json_text(v);
  if (t.size() <= kMax) return t;
  std::size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return t.substr(0, cut) + "…";
}

// The text member `key`: its value, or the fault (missing or of another
// type) in `fault`. An absent optional member gives `fallback`.
std::string text_member(const Json& msg, const char* key, std::string& fault,
                        const std::optional<std::string>& fallback = std::nullopt) {
  auto it = msg.find(key);
  if (it == msg.end()) {
    if (fallback) return *fallback;
    fault = std::string("champ « ") + key + " » manquant";
    return {};
  }
  if (!it->is_string()) {
    fault = std::string("« ") + key + " » doit être un texte, pas " + type_name(*it);
    return {};
  }
  return it->get<std::string>();
}

void read_fields(const Json& msg, PageMessage& out) {
  std::string& fault = out.fault;
  std::string kind = text_member(msg, "kind", fault);
  if (!fault.empty()) return;
  if (kind == "invoke") {
    out.kind = PageMessage::Kind::Invoke;
    out.name = text_member(msg, "name", fault);
    auto args = msg.find("args");
    if (args != msg.end()) out.args = *args;
  } else if (kind == "emit") {
    out.kind = PageMessage::Kind::Emit;
    out.event = text_member(msg, "event", fault);
    if (fault.empty()) out.payload = text_member(msg, "payload", fault, std::string("null"));
  } else {
    fault = "type de requête inconnu : " + shown(Json(kind));
  }
}

std::optional<std::uint64_t> usable_id(const Json& msg, std::string& fault) {
  auto it = msg.find("id");
  if (it == msg.end()) {
    fault = "champ « id » manquant";
    return std::nullopt;
  }
  // Integers that fit in 64 bits and are not negative read as unsigned;
  // anything else (a fraction, an exponent, a sign, 2^64 and beyond) does not.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= kPageMessageMaxId) {
    return it->get<std::uint64_t>();
  }
  fault = "identifiant " + shown(*it) + " invalide : entier de 0 à 2^53 attendu";
  return std::nullopt;
}

}  // namespace

PageMessage read_page_message(std::string_view text) noexcept {
  PageMessage out;
  try {
    auto read = strict_json::read_tolerant(text, kPageMessageDepth);
    const Json& msg = read.value;
    std::string id_fault;
    if (msg.is_object()) {
      out.id = usable_id(msg, id_fault);
    } else if (read.fault.empty()) {
      id_fault = std::string("un objet attendu, pas ") + type_name(msg);
    }
    if (!read.fault.empty()) {
      out.fault = std::move(read.fault);
    } else if (!id_fault.empty()) {
      out.fault = std::move(id_fault);
    } else {
      read_fields(msg, out);
    }
  } catch (const std::exception& e) {  // memory exhausted
    out.fault = e.what();
  }
  if (!out.fault.empty()) out.fault = "Requête illisible : " + out.fault;
  return out;
}

bool refuse_faulty(const PageMessage& msg,
                   const std::function<std::unique_ptr<ReplySink>(std::uint64_t)>& reply_for) {
  if (msg.fault.empty()) return false;
  if (msg.id) {
    reply_for(*msg.id)->reject(msg.fault);
    return true;
  }
  // One line: control characters of the page's text become spaces.
  std::string line = msg.fault;
  for (auto& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  std::fprintf(stderr, "tarnel : message de la page ignoré, sans identifiant utilisable (%s)\n", line.c_str());
  return true;
}

}  // namespace tarnel
