#pragma once
// Long answers sent in pieces: long JSON lists, long texts.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json.hpp"

namespace tarnel {

// Steps through the characters of a JSON text that stand outside its strings
// (the quotes themselves excluded), calling `at(c, i)` for each until it
// answers false. Answers whether the text ended outside any string; only
// strings and their escapes are followed, nothing is checked.
template <class At>
bool for_each_outside_strings(std::string_view text, At&& at) {
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (!at(c, i)) {
      return true;
    }
  }
  return !in_string;
}

// Steps through the characters of a JSON text that stand at its own level:
// outside its strings and outside the arrays and objects in it (the commas
// and colons of the inside of an array or object), calling `at(c, i)` for
// each until it answers false. Answers whether the text ended at its own
// level outside any string (false when a bracket closes more than was
// opened). Only strings and nesting are followed, nothing is checked.
template <class At>
bool for_each_at_own_level(std::string_view text, At&& at) {
  int depth = 0;
  bool closed = for_each_outside_strings(text, [&](char c, std::size_t i) -> bool {
    if (c == '[' || c == '{') {
      ++depth;
      return true;
    }
    if (c == ']' || c == '}') return --depth >= 0;
    return depth > 0 || at(c, i);
  });
  return closed && depth == 0;
}

// Cuts the JSON text of an array into runs of whole elements, each of at
// least `piece` bytes but the last, without the brackets and without the
// commas between runs: "[" + run + "]" is the JSON text of an array, and the
// runs' arrays put end to end hold the elements in order. Answers nothing for
// a text that is not an array or that makes a single run. Only the nesting
// and the strings are followed: the elements are not checked.
std::vector<std::string_view> json_array_runs(std::string_view text, std::size_t piece);

// The runs of json_array_runs cut one at a time as they are taken, each as
// the JSON text of an array: a long listing's first run leaves before the
// rest of its text is even read. Only the nesting and the strings are
// followed: a text that turns out to be no whole array ends in a last run
// that is no JSON text of one, which its reader refuses.
class JsonArrayCutter {
 public:
  // Takes `text` over; a text that does not start with '[' and end with ']'
  // makes one run, itself.
  explicit JsonArrayCutter(std::string text);
  // The next run: whole elements from where the last ended, at least
  // `piece` bytes of them unless it is the last, between brackets. Nothing
  // once done.
  std::string next(std::size_t piece);
  // Whether the last run was taken.
  bool done() const { return done_; }
  // The whole text, as given.
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::size_t at_ = 0;  // where the next run starts, past the bracket or comma
  bool array_ = false;
  bool done_ = false;
};

// Whether `value` holds more than `limit` values in all: itself, and its
// elements and members at every depth. Counting stops past the limit. A
// value of many small ones crosses to a page faster as its JSON text.
bool holds_more_values(const Json& value, std::size_t limit);

// The list that ends the JSON text of an object (`{"imported":3,"clients":
// [...]}`): the text of its member's name (a JSON string, quotes included)
// and where the list starts and ends in the text (`text.substr(begin, end -
// begin)` is the list's text). Nothing when the text is no object or its last
// member is no list. Only the nesting and the strings are followed.
struct TrailingList {
  std::string_view key;
  std::size_t begin = 0;
  std::size_t end = 0;
};
std::optional<TrailingList> trailing_list(std::string_view text);

// A long text taken out of a value to travel as its bytes.
struct LongText {
  std::string key;
  std::string bytes;  // valid UTF-8
};

// Texts from this size on travel as their bytes where the transport can.
constexpr std::size_t kLongTextBytes = 64 * 1024;

// Takes the string members of the object `value` of at least `min_bytes`
// bytes that are valid UTF-8 out of it, in their order, leaving null in
// their place: a file's content then crosses without being written as JSON
// and read back. Answers nothing for any other value.
std::vector<LongText> take_long_texts(Json& value, std::size_t min_bytes);

}  // namespace tarnel
