#include "lib/strict_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

namespace tarnel::strict_json {

namespace {

std::string with_pos(const std::string& text, Pos pos) {
  if (pos.line == 0) return text;
  return text + " à la ligne " + std::to_string(pos.line) + ", colonne " +
         std::to_string(pos.column);
}

constexpr int kMaxDepth = 256;

// The lexical part shared by the readers: white space, words, texts and
// numbers, with the line and column of the byte being read.
class Lexer {
 public:
  // With `lone_surrogates_replaced`, an escaped half of a UTF-16 pair that
  // has no other half reads as U+FFFD (as a browser's UTF-8 encoder writes
  // it); otherwise it is a fault.
  Lexer(std::string_view s, bool lone_surrogates_replaced)
      : s_(s), lone_replaced_(lone_surrogates_replaced) {}

 protected:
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

  // Consumes the expected punctuation or fails with `text`.
  void expect(char c, const char* text) {
    if (eof() || peek() != c) fail(text);
    advance();
  }

  // A value that is not an array or an object. `out_of_range` is set for a
  // number beyond the range of a double (the value is then null).
  Json scalar(bool& out_of_range) {
    out_of_range = false;
    char c = peek();
    switch (c) {
      case '"':
        return Json(string());
      case 't':
        expect_word("true");
        return Json(true);
      case 'f':
        expect_word("false");
        return Json(false);
      case 'n':
        expect_word("null");
        return Json(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto n = number();
          if (n) return *n;
          out_of_range = true;
          return Json(nullptr);
        }
        fail("valeur JSON attendue");
    }
  }

  // A member's name and the colon after it.
  std::string member_name() {
    skip_ws();
    if (eof()) fail("fin du texte inattendue dans un objet");
    if (peek() != '"') fail("nom de champ attendu");
    std::string key = string();
    skip_ws();
    expect(':', "« : » attendu");
    skip_ws();
    return key;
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

  // The code point of a \u escape (the "\u" already read), a surrogate pair
  // joined.
  std::uint32_t escaped_code_point() {
    constexpr std::uint32_t kReplacement = 0xFFFD;
    std::uint32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      if (!lone_replaced_) fail("demi-caractère UTF-16 isolé");
      return kReplacement;
    }
    if (cp < 0xD800 || cp > 0xDBFF) return cp;
    // A high half: a low half must follow as the next escape.
    if (i_ + 1 < s_.size() && s_[i_] == '\\' && s_[i_ + 1] == 'u') {
      std::size_t at = i_;
      Pos pos = here();
      advance();
      advance();
      std::uint32_t lo = hex4();
      if (lo >= 0xDC00 && lo <= 0xDFFF) return 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      if (!lone_replaced_) fail("demi-caractère UTF-16 isolé");
      // The next escape is read again on its own.
      i_ = at;
      line_ = pos.line;
      col_ = pos.column;
      return kReplacement;
    }
    if (!lone_replaced_) fail("demi-caractère UTF-16 isolé");
    return kReplacement;
  }

  std::string string() {
    advance();  // opening quote
    std::string out;
    for (;;) {
      // A run of plain bytes is copied at once (texts may hold whole files).
      std::size_t run = i_;
      while (run < s_.size()) {
        unsigned char b = static_cast<unsigned char>(s_[run]);
        if (b == '"' || b == '\\' || b < 0x20) break;
        if ((b & 0xC0) != 0x80) ++col_;
        ++run;
      }
      out.append(s_.data() + i_, run - i_);
      i_ = run;
      if (eof()) fail("texte non terminé");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) fail("caractère de contrôle dans un texte");
      advance();  // backslash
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
        case 'u':
          advance();
          put_utf8(out, escaped_code_point());
          break;
        default:
          fail("échappement invalide");
      }
    }
  }

  // A number: integers as such while they fit in 64 bits, others as a
  // double; nothing when the value is beyond the range of a double.
  std::optional<Json> number() {
    std::size_t start = i_;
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
    if (!std::isfinite(d)) return std::nullopt;
    return Json(d);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::size_t col_ = 1;

 private:
  bool lone_replaced_;
};

// The reader of data files and records: a tree of nodes with positions,
// every fault thrown.
class Parser : public Lexer {
 public:
  explicit Parser(std::string_view s) : Lexer(s, false) {}

  Node document() {
    skip_ws();
    Node n = value(0);
    skip_ws();
    if (i_ < s_.size()) fail("caractères en trop après la valeur");
    return n;
  }

 private:
  Node value(int depth) {
    if (depth > kMaxDepth) fail("imbrication trop profonde");
    if (eof()) fail("fin du texte inattendue");
    char c = peek();
    if (c == '{') return object(depth);
    if (c == '[') return array(depth);
    Node n;
    n.pos = here();
    bool out_of_range = false;
    n.scalar = scalar(out_of_range);
    if (out_of_range) fail_at("nombre hors limites", n.pos);
    if (n.scalar.is_null()) n.kind = Node::Kind::Null;
    else if (n.scalar.is_boolean()) n.kind = Node::Kind::Bool;
    else if (n.scalar.is_string()) n.kind = Node::Kind::String;
    else n.kind = Node::Kind::Number;
    return n;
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
      Pos kp = here();
      std::string key = member_name();
      for (const auto& k : n.keys) {
        if (k == key) fail_at("champ « " + key + " » en double", kp);
      }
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
};

// The reader of messages: builds the value itself, reads on past the faults
// that leave the text's structure readable (a number out of range, nesting
// past the limit) and keeps the members of the outer object read before a
// fault that ends the reading.
class TolerantParser : public Lexer {
 public:
  TolerantParser(std::string_view s, int max_depth) : Lexer(s, true), max_depth_(max_depth) {}

  Json top;
  std::string fault;

  void document() {
    skip_ws();
    if (eof()) fail("texte vide");
    if (peek() == '{') {
      top = Json::object();
      object_into(top, 1);
    } else {
      top = value(1);
    }
    skip_ws();
    if (!eof()) fail("caractères en trop après la valeur");
  }

 private:
  void note(const std::string& text) {
    if (fault.empty()) fault = with_pos(text, here());
  }

  Json value(int depth) {
    if (eof()) fail("fin du texte inattendue");
    char c = peek();
    if ((c == '{' || c == '[') && depth > max_depth_) {
      note("imbrication de plus de " + std::to_string(max_depth_) + " niveaux");
      skip_value();
      return Json(nullptr);
    }
    if (c == '{') {
      Json o = Json::object();
      object_into(o, depth);
      return o;
    }
    if (c == '[') return array(depth);
    Pos p = here();
    bool out_of_range = false;
    Json v = scalar(out_of_range);
    if (out_of_range && fault.empty()) fault = with_pos("nombre hors limites", p);
    return v;
  }

  Json array(int depth) {
    Json a = Json::array();
    advance();  // [
    skip_ws();
    if (!eof() && peek() == ']') {
      advance();
      return a;
    }
    for (;;) {
      skip_ws();
      a.push_back(value(depth + 1));
      skip_ws();
      if (eof()) fail("fin du texte inattendue dans une liste");
      if (peek() == ',') {
        advance();
        continue;
      }
      expect(']', "« , » ou « ] » attendu");
      return a;
    }
  }

  // Members go into `out` as they are read, so that a fault later in the
  // text leaves the ones before it. A member named twice is removed before
  // the fault is raised: neither of its values can be trusted.
  void object_into(Json& out, int depth) {
    auto& members = out.get_ref<Json::object_t&>();
    std::unordered_set<std::string> names;
    advance();  // {
    skip_ws();
    if (!eof() && peek() == '}') {
      advance();
      return;
    }
    for (;;) {
      skip_ws();
      Pos kp = here();
      std::string key = member_name();
      if (!names.insert(key).second) {
        out.erase(key);
        fail_at("champ « " + key.substr(0, 60) + " » en double", kp);
      }
      Json v = value(depth + 1);
      // A member is kept only once its value has ended where a value may end:
      // "7" is not the value of "007", "12abc", "5 7" nor of a text cut short
      // after "5".
      skip_ws();
      if (eof()) fail("fin du texte inattendue dans un objet");
      const char next = peek();
      if (next != ',' && next != '}') fail("« , » ou « } » attendu");
      // Appended without a search: the set above already knows the names.
      static_cast<std::vector<Json::object_t::value_type>&>(members).emplace_back(std::move(key), std::move(v));
      advance();
      if (next == '}') return;
    }
  }

  // Passes over one value of any depth, checking its syntax, with a stack of
  // its open brackets instead of recursion.
  void skip_value() {
    std::vector<char> open;
    for (;;) {
      skip_ws();
      if (eof()) fail("fin du texte inattendue");
      char c = peek();
      if (c == '{' || c == '[') {
        advance();
        skip_ws();
        char close = c == '{' ? '}' : ']';
        if (!eof() && peek() == close) {
          advance();
        } else {
          open.push_back(c);
          if (c == '{') member_name();
          continue;
        }
      } else {
        bool out_of_range = false;
        scalar(out_of_range);
      }
      // A value ended: close what it ends, or go on to the next item.
      for (;;) {
        if (open.empty()) return;
        skip_ws();
        bool in_object = open.back() == '{';
        if (!eof() && peek() == ',') {
          advance();
          if (in_object) member_name();
          break;
        }
        expect(in_object ? '}' : ']', in_object ? "« , » ou « } » attendu" : "« , » ou « ] » attendu");
        open.pop_back();
      }
    }
  }

  int max_depth_;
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
    case Field::Type::Bool:
      if (v.kind != Node::Kind::Bool) type_error("un booléen");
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
    case Field::Type::Bool: return Json(false);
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

Tolerant read_tolerant(std::string_view text, int max_depth) {
  TolerantParser p(text, max_depth);
  Tolerant out;
  try {
    p.document();
    out.fault = std::move(p.fault);
  } catch (const Error& e) {
    out.fault = e.what();
  } catch (const std::exception& e) {  // memory exhausted by a huge text
    out.fault = e.what();
  }
  out.value = std::move(p.top);
  return out;
}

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
