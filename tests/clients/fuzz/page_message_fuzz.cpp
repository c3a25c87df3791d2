// The reader of the page's messages on arbitrary text.
#include <cstdint>
#include <string_view>

#include "lib/json.hpp"
#include "lib/page_message.hpp"
#include "lib/strict_json.hpp"
#include "lib/unicode.hpp"

namespace {

// An escaped half of a UTF-16 pair, which the general reader refuses alone
// and this one reads as U+FFFD.
bool has_surrogate_escape(std::string_view text) {
  for (std::size_t i = 0; i + 2 < text.size(); ++i) {
    if (text[i] == '\\' && text[i + 1] == 'u' && (text[i + 2] == 'd' || text[i + 2] == 'D')) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarnel;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  PageMessage msg = read_page_message(text);
  // A message runs only with an id; a fault always says it is one.
  if (msg.fault.empty() && !msg.id) __builtin_trap();
  if (!msg.fault.empty() && msg.fault.rfind("Requête illisible : ", 0) != 0) __builtin_trap();
  if (msg.id && *msg.id > kPageMessageMaxId) __builtin_trap();

  auto read = strict_json::read_tolerant(text, kPageMessageDepth);
  if (!read.fault.empty() || !unicode::valid_utf8(text)) return 0;
  // What was read writes back and reads again the same.
  auto again = strict_json::read_tolerant(to_json_text(read.value), kPageMessageDepth);
  if (!again.fault.empty() || again.value != read.value) __builtin_trap();
  // And it is what the general JSON reader makes of the text.
  if (!has_surrogate_escape(text)) {
    Json other = Json::parse(text, nullptr, false);
    if (other.is_discarded() || other != read.value) __builtin_trap();
  }
  return 0;
}
