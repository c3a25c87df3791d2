#pragma once
// A strict JSON reader that keeps the position of every value and refuses a
// key given twice in one object, and the record reading built on it: data
// files and record arguments are read by the same rules, with the line and
// column of a fault when the text came from a file.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/json.hpp"

namespace tarnel::strict_json {

// A position in a text, both counted from 1; line 0 means "no position"
// (values that did not come from a text).
struct Pos {
  std::size_t line = 0;
  std::size_t column = 0;
};

// A fault of the reader: the text names the problem, the position (when
// there is one) is added by `what()`.
class Error : public std::runtime_error {
 public:
  Error(const std::string& text, Pos pos);
  const std::string& text() const { return text_; }
  Pos pos() const { return pos_; }

 private:
  std::string text_;
  Pos pos_;
};

// A JSON value with its position and the positions of its parts.
struct Node {
  enum class Kind { Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Null;
  Pos pos;
  Json scalar;  // null, bool, number or string
  std::vector<Node> items;         // arrays
  std::vector<std::string> keys;   // objects: member names, in text order
  std::vector<Node> values;        // objects: member values
  std::vector<Pos> key_pos;        // objects: position of each member's name

  Json to_json() const;
};

// Parses a whole text: one value, white space around it allowed, nothing
// else. Throws Error (with a position) on the first fault, on a key given
// twice in an object, on nesting deeper than 256 levels.
Node parse(std::string_view text);

// What a tolerant reading got from a text: the value, or for a text that
// could not be read to its end, the members of its outer object read before
// the fault; and the first fault (empty when there was none).
struct Tolerant {
  Json value;
  std::string fault;
};

// Reads a text that comes from outside (messages of the page). No exception
// leaves it. Arrays and objects nested deeper than `max_depth` levels (the
// outer value being level 1) are passed over and read as null, a number
// beyond the range of a double as null, both noted as the fault; the reading
// goes on after them. An escaped half of a UTF-16 pair without its other
// half reads as U+FFFD. A member named twice is a fault that ends the
// reading and removes that member from what was read.
Tolerant read_tolerant(std::string_view text, int max_depth);

// Wraps an already parsed value (a command argument): no positions.
Node from_json(const Json& v);

// One field of a record, in its declaration order.
struct Field {
  enum class Type { Text, U16, NullableText, Bool };
  std::string name;
  Type type = Type::Text;
  bool required = false;
};

// Reads one record from an object (keys in any order, unknown keys ignored,
// required ones present, a type per field) or, when `allow_array`, from an
// array of the values in field order (the required ones must be within it,
// missing values at its end take their defaults). Answers the record as an
// object with every field in declaration order. Throws Error.
Json read_record(const Node& node, const std::vector<Field>& fields, bool allow_array = true);

// Reads a data file's text: one array of records, white space after it only.
std::vector<Json> read_record_list(std::string_view text, const std::vector<Field>& fields);

// The writing of data files: indented by two spaces, keys in their order,
// non-ASCII kept as UTF-8, "[]" for an empty list, no line break at the end.
std::string pretty(const Json& v);

}  // namespace tarnel::strict_json
