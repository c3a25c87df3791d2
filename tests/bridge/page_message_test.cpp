// The reader of the page's messages: which messages run, which are answered
// with a fault under their id, which are dropped.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lib/page_message.hpp"

namespace tarnel {
namespace {

// Writes open levels times, then inner, then close levels times. For example nested("[", "]", 2)
// gives "[[]]". With an empty close it gives text that is never closed.
std::string nested(const std::string& open, const std::string& close, int levels, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

// The args value is placed before "id", so a fault inside args that stops the reading leaves the
// id unread. A depth fault does not stop it: those cases still read id 5.
std::string invoke_with_args(const std::string& args, const std::string& id = "5") {
  return R"({"kind":"invoke","name":"x","args":)" + args + R"(,"id":)" + id + "}";
}

struct Case {
  const char* what;
  std::string text;
  std::optional<std::uint64_t> id;  // the usable id, if any
  // Holds a part of the fault text, looked up with find, rather than the whole text.
  std::string fault;                // a part of the fault text; empty: none
};

TEST(PageMessage, EachTextRunsOrGetsItsFaultUnderItsIdOrHasNone) {
  // 2^53 is the largest id accepted. The "largest id" case expects it to read as this constant,
  // and every id above it is refused.
  const std::uint64_t max = kPageMessageMaxId;
  // In each case, id is the id an answer can be sent under, which may be set even when there is a
  // fault. An empty fault means the message reads whole.
  const std::vector<Case> cases = {
      {"invoke", R"({"id":1,"kind":"invoke","name":"x","args":{"a":1}})", 1, ""},
      {"emit", R"({"id":0,"kind":"emit","event":"e","payload":"[1]"})", 0, ""},
      {"largest id", R"({"id":9007199254740992,"kind":"invoke","name":"x"})", max, ""},
      // Not an object: no id to answer under.
      {"a list", "[1,2]", std::nullopt, "un objet attendu, pas une liste"},
      {"a text", R"("id")", std::nullopt, "un objet attendu, pas un texte"},
      {"null", "null", std::nullopt, "un objet attendu, pas null"},
      // Members of another type.
      {"name a number", R"({"id":2,"kind":"invoke","name":7})", 2, "« name » doit être un texte, pas un nombre"},
      {"kind a list", R"({"id":2,"kind":["invoke"],"name":"x"})", 2, "« kind » doit être un texte, pas une liste"},
      {"event null", R"({"id":2,"kind":"emit","event":null})", 2, "« event » doit être un texte, pas null"},
      {"payload an object", R"({"id":2,"kind":"emit","event":"e","payload":{}})", 2, "« payload » doit être un texte"},
      {"kind missing", R"({"id":3,"name":"x"})", 3, "champ « kind » manquant"},
      {"name missing", R"({"id":3,"kind":"invoke"})", 3, "champ « name » manquant"},
      {"kind unknown", R"({"id":3,"kind":"call","name":"x"})", 3, "type de requête inconnu : \"call\""},
      // Ids: whole numbers written as such, from 0 to 2^53.
      {"id a text", R"({"id":"5","kind":"invoke","name":"x"})", std::nullopt, "identifiant \"5\" invalide"},
      {"id 2^53 + 1", R"({"id":9007199254740993,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      {"id 2^64 - 1", R"({"id":18446744073709551615,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      {"id 2^64", R"({"id":18446744073709551616,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      {"id -1", R"({"id":-1,"kind":"invoke","name":"x"})", std::nullopt, "identifiant -1 invalide"},
      {"id with a fraction", R"({"id":1.0,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      {"id with an exponent", R"({"id":1e2,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      {"id -0", R"({"id":-0,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      // Only the whole token counts: no id is read from the start of one.
      {"id 007", R"({"id":007,"kind":"invoke","name":"x"})", std::nullopt, "« , » ou « } » attendu"},
      {"id 12abc", R"({"id":12abc,"kind":"invoke","name":"x"})", std::nullopt, "« , » ou « } » attendu"},
      {"id 5 7", R"({"id":5 7,"kind":"invoke","name":"x"})", std::nullopt, "« , » ou « } » attendu"},
      {"id 1e3", R"({"id":1e3,"kind":"invoke","name":"x"})", std::nullopt, "invalide"},
      {"id 3.", R"({"id":3.,"kind":"invoke","name":"x"})", std::nullopt, "nombre invalide"},
      {"cut short in the id", R"({"id":12)", std::nullopt, "fin du texte inattendue"},
      {"id with spaces around", R"({"id" : 12 ,"kind":"invoke","name":"x"})", 12, ""},
      {"id missing", R"({"kind":"invoke","name":"x"})", std::nullopt, "champ « id » manquant"},
      {"id given twice", R"({"id":1,"id":2,"kind":"invoke","name":"x"})", std::nullopt, "champ « id » en double"},
      {"name given twice", R"({"id":1,"name":"a","name":"b","kind":"invoke"})", 1, "champ « name » en double"},
      // Nesting: the outer object is level 1.
      {"args at 512 levels", invoke_with_args(nested("[", "]", 511)), 5, ""},
      {"args at 513 levels", invoke_with_args(nested("[", "]", 512)), 5, "imbrication de plus de 512 niveaux"},
      {"args 50,000 deep", invoke_with_args(nested("[", "]", 50000)), 5, "imbrication de plus de 512 niveaux"},
      {"objects 50,000 deep", invoke_with_args(nested(R"({"a":)", "}", 50000, "1")), 5, "imbrication de plus de 512"},
      {"deep and broken", invoke_with_args(nested("[", "", 50000)), std::nullopt, "valeur JSON attendue"},
      // Unparseable texts: answered only when the id came before the fault.
      {"cut short after the id", R"({"id":7,"kind":"invoke","name":)", 7, "fin du texte inattendue"},
      {"broken after the id", R"({"id":7,"kind":"invoke","name":"x","args":{x}})", 7, "nom de champ attendu"},
      {"broken before the id", R"({"kind":"invoke","args":{x},"id":7})", std::nullopt, "nom de champ attendu"},
      {"more after the object", R"({"id":8,"kind":"invoke","name":"x"} {})", 8, "caractères en trop"},
      {"not JSON", "bonjour", std::nullopt, "valeur JSON"},
      {"empty", "", std::nullopt, "texte vide"},
      // Numbers beyond a double: answered, whatever follows.
      {"1e400 in args", invoke_with_args(R"({"n":1e400})"), 5, "nombre hors limites"},
      {"-1e400 as the id", R"({"id":-1e400,"kind":"invoke","name":"x"})", std::nullopt, "nombre hors limites"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageMessage m = read_page_message(c.text);
    EXPECT_EQ(m.id, c.id);
    if (c.fault.empty()) {
      EXPECT_EQ(m.fault, "");
    } else {
      // rfind starting at position 0 is a starts-with test: every fault must begin with "Requête
      // illisible : ", whatever part follows it.
      EXPECT_EQ(m.fault.rfind("Requête illisible : ", 0), 0u) << m.fault;
      EXPECT_NE(m.fault.find(c.fault), std::string::npos) << m.fault;
    }
  }
}

TEST(PageMessage, FieldsOfAMessageToRun) {
  PageMessage m = read_page_message(R"({"id":4,"kind":"invoke","name":"read_file","args":{"path":"/a","n":[1,-2,2.5]}})");
  ASSERT_EQ(m.fault, "");
  EXPECT_EQ(m.kind, PageMessage::Kind::Invoke);
  EXPECT_EQ(m.name, "read_file");
  EXPECT_EQ(m.args, Json::parse(R"({"path":"/a","n":[1,-2,2.5]})"));
  EXPECT_TRUE(read_page_message(R"({"id":4,"kind":"invoke","name":"x"})").args.is_null());

  PageMessage e = read_page_message(R"({"id":4,"kind":"emit","event":"onglet"})");
  ASSERT_EQ(e.fault, "");
  EXPECT_EQ(e.kind, PageMessage::Kind::Emit);
  EXPECT_EQ(e.event, "onglet");
  // An emit without a payload gets the four-character text "null", not a JSON null.
  EXPECT_EQ(e.payload, "null");
}

// A page's text may hold half of a UTF-16 pair; it reads as U+FFFD, as the
// browser's own UTF-8 encoder writes it, so the text can still be saved.
TEST(PageMessage, LoneSurrogatesReadAsReplacementCharacter) {
  // Holds the UTF-8 form of the replacement character, which stands in for each lone half of a
  // UTF-16 pair.
  const std::string r = "\xEF\xBF\xBD";
  // A high half followed by a non-low escape, a high half at the end, and a low half on its own
  // each become r. A valid pair still combines, even right after a lone high half.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(a\ud800b)", "a" + r + "b"},
      {R"(\udc00)", r},
      {R"(x\ud800)", "x" + r},
      {R"(\ud800\u0041)", r + "A"},
      {R"(\ud800\ud800\udc00)", r + "\xF0\x90\x80\x80"},
      {R"(\udc00\ud800)", r + r},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [escaped, bytes] : cases) {
    SCOPED_TRACE(escaped);
    // The escape is placed inside a JSON string under args.content, so the reader itself decodes
    // it.
    PageMessage m = read_page_message(R"({"id":1,"kind":"invoke","name":"write_file","args":{"content":")" +
                                      escaped + R"("}})");
    ASSERT_EQ(m.fault, "");
    EXPECT_EQ(m.args["content"], bytes);
  }
}

}  // namespace
}  // namespace tarnel
