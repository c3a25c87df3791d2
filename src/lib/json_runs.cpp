/*
 * Cuts JSON text into pieces by following only its strings and nesting, through
 * for_each_at_own_level, without parsing it. It also makes two walks over built values: one counts
 * values up to a bound, and one moves long strings out of an object. The functions share no state.
 * A JsonArrayCutter keeps its position in at_ between calls to next, so its runs come out in
 * order.
 */
#include "lib/json_runs.hpp"

#include "lib/unicode.hpp"

namespace tarnel {

std::vector<std::string_view> json_array_runs(std::string_view text, std::size_t piece) {
  std::vector<std::string_view> runs;
  if (text.size() < 2 || text.front() != '[' || text.back() != ']') return runs;
  std::string_view inside = text.substr(1, text.size() - 2);
  std::size_t start = 0;
  // A comma at the array's own level ends an element, and a run is cut once it reaches piece
  // bytes. For "[1,22,333]" with piece 2, the comma at 1 is too early and the comma at 4 cuts
  // "1,22", leaving "333".
  bool closed = for_each_at_own_level(inside, [&](char c, std::size_t i) {
    if (c == ',' && i - start >= piece) {
      runs.push_back(inside.substr(start, i - start));
      start = i + 1;
    }
    return true;
  });
  // No cut at all is a single run and answers nothing. A start past the end means a trailing
  // comma, which would leave an empty last run.
  if (runs.empty() || !closed || start >= inside.size()) return {};
  runs.push_back(inside.substr(start));
  return runs;
}

std::optional<TrailingList> trailing_list(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return std::nullopt;
  std::string_view inside = text.substr(1, text.size() - 2);
  // Where the last member starts (past its comma) and where its name ends.
  std::size_t member = 0;
  std::size_t colon = std::string_view::npos;
  // Each own-level comma starts a new member and forgets the colon found so far. Only the first
  // colon after that comma ends the name, so the last member's colon survives.
  bool closed = for_each_at_own_level(inside, [&](char c, std::size_t i) {
    if (c == ',') {
      member = i + 1;
      colon = std::string_view::npos;
    } else if (c == ':' && colon == std::string_view::npos) {
      colon = i;
    }
    return true;
  });
  if (!closed || colon == std::string_view::npos) return std::nullopt;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\n' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\n' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return v;
  };
  std::string_view key = trim(inside.substr(member, colon - member));
  std::string_view list = trim(inside.substr(colon + 1));
  if (key.size() < 2 || key.front() != '"' || key.back() != '"' || list.size() < 2 || list.front() != '[' ||
      list.back() != ']') {
    return std::nullopt;
  }
  // list views into inside, which views into text, so its offset is measured from text itself.
  std::size_t begin = static_cast<std::size_t>(list.data() - text.data());
  return TrailingList{key, begin, begin + list.size()};
}

JsonArrayCutter::JsonArrayCutter(std::string text) : text_(std::move(text)) {
  array_ = text_.size() >= 2 && text_.front() == '[' && text_.back() == ']';
  at_ = array_ ? 1 : 0;
}

std::string JsonArrayCutter::next(std::size_t piece) {
  if (done_) return {};
  if (!array_) {
    done_ = true;
    return text_;
  }
  // Runs start outside any string and at the array's own level.
  std::string_view rest(text_.data() + at_, text_.size() - 1 - at_);
  std::size_t cut = std::string_view::npos;
  for_each_at_own_level(rest, [&](char c, std::size_t i) {
    // i counts from at_, so a run holds at least piece bytes of elements. For "[1,22,333]" with
    // piece 2, the calls give "[1,22]", then "[333]".
    if (c == ',' && i >= piece) {
      cut = i;
      return false;
    }
    return true;
  });
  std::string run;
  std::size_t size = cut == std::string_view::npos ? rest.size() : cut;
  run.reserve(size + 2);
  run.append("[").append(rest.substr(0, size)).append("]");
  if (cut == std::string_view::npos) {
    done_ = true;
  } else {
    at_ += cut + 1;
  }
  return run;
}

bool holds_more_values(const Json& value, std::size_t limit) {
  // Each value is counted when its container is met, and only containers
  // wait their turn: what waits stays within the limit.
  std::size_t count = 1;
  std::vector<const Json*> left{&value};
  // For [[1,2],3], the count starts at 1, rises to 3 at the outer array, then to 5 at the inner
  // array.
  while (count <= limit && !left.empty()) {
    const Json* v = left.back();
    left.pop_back();
    if (!v->is_structured()) continue;
    count += v->size();
    if (count > limit) break;
    for (const auto& inner : *v) {
      if (inner.is_structured()) left.push_back(&inner);
    }
  }
  return count > limit;
}

std::vector<LongText> take_long_texts(Json& value, std::size_t min_bytes) {
  std::vector<LongText> texts;
  if (!value.is_object()) return texts;
  for (auto& [key, member] : value.items()) {
    if (!member.is_string()) continue;
    auto& s = member.get_ref<std::string&>();
    // Invalid UTF-8 stays in the value, where the JSON writer replaces the bad bytes.
    if (s.size() < min_bytes || !unicode::valid_utf8(s)) continue;
    texts.push_back({key, std::move(s)});
    member = nullptr;
  }
  return texts;
}

}  // namespace tarnel
