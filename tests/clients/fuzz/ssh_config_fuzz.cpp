// The SSH configuration reader on arbitrary text: it never fails.
#include <cstdint>
#include <string_view>

#include "import/ssh_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto clients = tarnel::parse_ssh_config(text);
  for (const auto& c : clients) {
    if (c.id.rfind("ssh:", 0) != 0) __builtin_trap();
  }
  return 0;
}
