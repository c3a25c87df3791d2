/*
 * Builds the compact JSON text the server sends, with object members sorted by name, and screens
 * request bodies before parsing them. sorted walks the value depth-first and rebuilds each object
 * with its members stably ordered by name, and wire_text writes that result as text. parse_body
 * checks UTF-8 and bracket depth first and only then calls the non-throwing parser, so an
 * over-deep body is refused before any parsing.
 */
#include "mcp/wire.hpp"

#include <algorithm>
#include <vector>

#include "lib/json_runs.hpp"
#include "lib/unicode.hpp"

namespace tarnel::mcp {

Json sorted(Json v) {
  if (v.is_array()) {
    for (auto& el : v) el = sorted(std::move(el));
    return v;
  }
  if (!v.is_object()) return v;
  auto& items = v.get_ref<Json::object_t&>();
  std::vector<Json::object_t::value_type*> order;
  order.reserve(items.size());
  for (auto& item : items) order.push_back(&item);
  // std::string compares its characters as unsigned bytes.
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  out.get_ref<Json::object_t&>().reserve(items.size());
  for (auto* item : order) out[item->first] = sorted(std::move(item->second));
  return out;
}

std::string wire_text(Json v) { return to_json_text(sorted(std::move(v))); }

bool nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool within = true;
  for_each_outside_strings(text, [&](char c, std::size_t) {
    if (c == '[' || c == '{') {
      // With limit 2, the text "[[[" takes depth to 3 at its third bracket, so `within` turns
      // false and that false is returned to the walk and by the function; a stray closing bracket
      // at depth 0 is ignored, so the unsigned count never wraps.
      within = ++depth <= limit;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    return within;
  });
  return within;
}

std::optional<Json> parse_body(const std::string& body) {
  if (!unicode::valid_utf8(body) || !nesting_within(body, kMaxDepth)) return std::nullopt;
  Json v = Json::parse(body, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace tarnel::mcp
