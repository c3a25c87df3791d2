#include "lib/strict_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace tarnel::strict_json {

namespace {

std::string with_pos(const std::string& text, Pos pos) {
  if (pos.line == 0) return text;
  return text + " à la ligne " + std::to_string(pos.line) + ", colonne " +
         std::to_string(pos.column);
}

constexpr int kMaxDepth = 256;

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Node document() {
    skip_ws();
    Node n = value(0);
    skip_ws();
    if (i_ < s_.size()) fail("caractères en trop après la valeur");
    return n;
  }

 private:
  [[noreturn]] void fail(const std::string& text) { throw Error(text, here()); }
  [[noreturn]] void fail_at(const std::string& text, Pos p) { throw Error(text, p); }

  Pos here() const { return {line_, col_}; }

  // Advances one byte. Columns count characters: a continuation byte of a
  // UTF-8 sequence does not move them.
  void advance() {
    unsigned char c = static_cast<unsigned char>(s_[i_]);
    ++i_;
    if (c == '\n') {
      ++line_;
      col_ = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++col_;
    }
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        advance();
      } else {
        break;
      }
    }
  }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }

  void expect_word(const char* word) {
    for (const char* p = word; *p; ++p) {
      if (eof() || peek() != *p) fail("valeur JSON invalide");
      advance();
    }
  }

  Node value(int depth) {
    if (depth > kMaxDepth) fail("imbrication trop profonde");
    if (eof()) fail("fin du texte inattendue");
    Node n;
    n.pos = here();
    char c = peek();
    switch (c) {
      case '{':
        return object(depth);
      case '[':
        return array(depth);
      case '"':
        n.kind = Node::Kind::String;
        n.scalar = string();
        return n;
      case 't':
        expect_word("true");
        n.kind = Node::Kind::Bool;
        n.scalar = true;
        return n;
      case 'f':
        expect_word("false");
        n.kind = Node::Kind::Bool;
        n.scalar = false;
        return n;
      case 'n':
        expect_word("null");
        n.kind = Node::Kind::Null;
        return n;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          n.kind = Node::Kind::Number;
          n.scalar = number();
          return n;
        }
        fail("valeur JSON attendue");
    }
  }

  Node array(int depth) {
    Node n;
    n.kind = Node::Kind::Array;
    n.pos = here();
    advance();  // [
    skip_ws();
    if (!eof() && peek() == ']') {
      advance();
      return n;
    }
    for (;;) {
      skip_ws();
      n.items.push_back(value(depth + 1));
      skip_ws();
      if (eof()) fail("fin du texte inattendue dans une liste");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        return n;
      }
      fail("« , » ou « ] » attendu");
    }
  }

  Node object(int depth) {
    Node n;
    n.kind = Node::Kind::Object;
    n.pos = here();
    advance();  // {
    skip_ws();
    if (!eof() && peek() == '}') {
      advance();
      return n;
    }
    for (;;) {
      skip_ws();
      if (eof()) fail("fin du texte inattendue dans un objet");
      if (peek() != '"') fail("nom de champ attendu");
      Pos kp = here();
      std::string key = string();
      for (const auto& k : n.keys) {
        if (k == key) fail_at("champ « " + key + " » en double", kp);
      }
      skip_ws();
      if (eof() || peek() != ':') fail("« : » attendu");
      advance();
      skip_ws();
      Node v = value(depth + 1);
      n.keys.push_back(std::move(key));
      n.values.push_back(std::move(v));
      n.key_pos.push_back(kp);
      skip_ws();
      if (eof()) fail("fin du texte inattendue dans un objet");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        advance();
        return n;
      }
      fail("« , » ou « } » attendu");
    }
  }

  static void put_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (eof()) fail("fin du texte inattendue dans un texte");
      char c = peek();
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else fail("échappement \\u invalide");
      v = v * 16 + static_cast<std::uint32_t>(d);
      advance();
    }
    return v;
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      if (eof()) fail("texte non terminé");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) fail("caractère de contrôle dans un texte");
      if (c != '\\') {
        out += static_cast<char>(c);
        advance();
        continue;
      }
      advance();
      if (eof()) fail("texte non terminé");
      char e = peek();
      switch (e) {
        case '"': out += '"'; advance(); break;
        case '\\': out += '\\'; advance(); break;
        case '/': out += '/'; advance(); break;
        case 'b': out += '\b'; advance(); break;
        case 'f': out += '\f'; advance(); break;
        case 'n': out += '\n'; advance(); break;
        case 'r': out += '\r'; advance(); break;
        case 't': out += '\t'; advance(); break;
        case 'u': {
          advance();
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (eof() || peek() != '\\') fail("demi-caractère UTF-16 isolé");
            advance();
            if (eof() || peek() != 'u') fail("demi-caractère UTF-16 isolé");
            advance();
            std::uint32_t lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("demi-caractère UTF-16 isolé");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("demi-caractère UTF-16 isolé");
          }
          put_utf8(out, cp);
          break;
        }
        default:
          fail("échappement invalide");
      }
    }
  }

  Json number() {
    std::size_t start = i_;
    Pos p = here();
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      advance();
    }
    if (eof()) fail("nombre invalide");
    if (peek() == '0') {
      advance();
    } else if (peek() >= '1' && peek() <= '9') {
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    } else {
      fail("nombre invalide");
    }
    bool integral = true;
    if (!eof() && peek() == '.') {
      integral = false;
      advance();
      if (eof() || !(peek() >= '0' && peek() <= '9')) fail("nombre invalide");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!eof() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      advance();
      if (!eof() && (peek() == '+' || peek() == '-')) advance();
      if (eof() || !(peek() >= '0' && peek() <= '9')) fail("nombre invalide");
      while (!eof() && peek() >= '0' && peek() <= '9') advance();
    }
    std::string text(s_.substr(start, i_ - start));
    if (integral) {
      errno = 0;
      if (negative) {
        long long v = std::strtoll(text.c_str(), nullptr, 10);
        if (errno == 0) return Json(static_cast<std::int64_t>(v));
      } else {
        unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
        if (errno == 0) return Json(static_cast<std::uint64_t>(v));
      }
    }
    double d = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(d)) fail_at("nombre hors limites", p);
    return Json(d);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 1;
};

const char* kind_name(Node::Kind k) {
  switch (k) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "un booléen";
    case Node::Kind::Number: return "un nombre";
    case Node::Kind::String: return "un texte";
    case Node::Kind::Array: return "une liste";
    case Node::Kind::Object: return "un objet";
  }
  return "?";
}

Json read_field(const Node& v, const Field& f) {
  auto type_error = [&](const char* expected) {
    throw Error(std::string("type invalide pour « ") + f.name + " » : " + kind_name(v.kind) +
                    ", " + expected + " attendu",
                v.pos);
  };
  switch (f.type) {
    case Field::Type::Text:
      if (v.kind != Node::Kind::String) type_error("un texte");
      return v.scalar;
    case Field::Type::NullableText:
      if (v.kind == Node::Kind::Null) return Json(nullptr);
      if (v.kind != Node::Kind::String) type_error("un texte ou null");
      return v.scalar;
    case Field::Type::U16: {
      if (v.kind != Node::Kind::Number) type_error("un entier de 0 à 65535");
      const Json& n = v.scalar;
      if (n.is_number_float()) type_error("un entier de 0 à 65535");
      if (!n.is_number_unsigned() && n.get<std::int64_t>() < 0) {
        throw Error("valeur " + n.dump() + " hors limites pour « " + f.name +
                        " » : entier de 0 à 65535 attendu",
                    v.pos);
      }
      if (n.get<std::uint64_t>() > 65535) {
        throw Error("valeur " + n.dump() + " hors limites pour « " + f.name +
                        " » : entier de 0 à 65535 attendu",
                    v.pos);
      }
      return Json(n.get<std::uint64_t>());
    }
  }
  return Json(nullptr);
}

Json default_of(const Field& f) {
  switch (f.type) {
    case Field::Type::Text: return Json("");
    case Field::Type::NullableText: return Json(nullptr);
    case Field::Type::U16: return Json(0);
  }
  return Json(nullptr);
}

}  // namespace

Error::Error(const std::string& text, Pos pos)
    : std::runtime_error(with_pos(text, pos)), text_(text), pos_(pos) {}

Json Node::to_json() const {
  switch (kind) {
    case Kind::Array: {
      Json a = Json::array();
      for (const auto& i : items) a.push_back(i.to_json());
      return a;
    }
    case Kind::Object: {
      Json o = Json::object();
      for (std::size_t i = 0; i < keys.size(); ++i) o[keys[i]] = values[i].to_json();
      return o;
    }
    default:
      return scalar;
  }
}

Node parse(std::string_view text) { return Parser(text).document(); }

Node from_json(const Json& v) {
  Node n;
  if (v.is_object()) {
    n.kind = Node::Kind::Object;
    for (const auto& [k, val] : v.items()) {
      n.keys.push_back(k);
      n.values.push_back(from_json(val));
      n.key_pos.push_back({});
    }
  } else if (v.is_array()) {
    n.kind = Node::Kind::Array;
    for (const auto& val : v) n.items.push_back(from_json(val));
  } else {
    n.scalar = v;
    if (v.is_null()) n.kind = Node::Kind::Null;
    else if (v.is_boolean()) n.kind = Node::Kind::Bool;
    else if (v.is_number()) n.kind = Node::Kind::Number;
    else n.kind = Node::Kind::String;
  }
  return n;
}

Json read_record(const Node& node, const std::vector<Field>& fields, bool allow_array) {
  Json out = Json::object();
  if (node.kind == Node::Kind::Object) {
    for (const auto& f : fields) {
      const Node* found = nullptr;
      for (std::size_t i = 0; i < node.keys.size(); ++i) {
        if (node.keys[i] == f.name) {
          found = &node.values[i];
          break;
        }
      }
      if (found) {
        out[f.name] = read_field(*found, f);
      } else if (f.required) {
        // The fault shows where the object ends being read: its start.
        throw Error("champ « " + f.name + " » manquant", node.pos);
      } else {
        out[f.name] = default_of(f);
      }
    }
    return out;
  }
  if (allow_array && node.kind == Node::Kind::Array) {
    if (node.items.size() > fields.size()) {
      throw Error("liste de " + std::to_string(node.items.size()) + " valeurs, au plus " +
                      std::to_string(fields.size()) + " attendues",
                  node.items[fields.size()].pos);
    }
    for (std::size_t k = 0; k < fields.size(); ++k) {
      const Field& f = fields[k];
      if (k < node.items.size()) {
        out[f.name] = read_field(node.items[k], f);
      } else if (f.required) {
        throw Error("liste trop courte : champ « " + f.name + " » manquant", node.pos);
      } else {
        out[f.name] = default_of(f);
      }
    }
    return out;
  }
  throw Error(std::string("type invalide : ") + kind_name(node.kind) + ", un objet attendu",
              node.pos);
}

std::vector<Json> read_record_list(std::string_view text, const std::vector<Field>& fields) {
  Node top = parse(text);
  if (top.kind != Node::Kind::Array) {
    throw Error(std::string("type invalide : ") + kind_name(top.kind) + ", une liste attendue",
                top.pos);
  }
  std::vector<Json> out;
  out.reserve(top.items.size());
  for (const auto& item : top.items) out.push_back(read_record(item, fields));
  return out;
}

std::string pretty(const Json& v) {
  return v.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnel::strict_json
