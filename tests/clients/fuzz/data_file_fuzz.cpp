// The strict JSON reader and the client-list reader on arbitrary text.
#include <cstdint>
#include <string_view>

#include "import/clients.hpp"
#include "lib/unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    auto list = tarnel::parse_client_list(text);
    // What was read writes back and reads again the same (data files are
    // checked for UTF-8 before they are parsed).
    if (!tarnel::unicode::valid_utf8(text)) return 0;
    auto again = tarnel::parse_client_list(tarnel::client_list_text(list));
    if (again != list) __builtin_trap();
  } catch (const tarnel::strict_json::Error&) {
  }
  return 0;
}
