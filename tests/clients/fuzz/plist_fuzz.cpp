// The property-list (Nova) reader and the bookmark reader on arbitrary bytes.
#include <cstdint>
#include <string_view>

#include "import/importers.hpp"
#include "lib/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    tarnel::parse_nova(bytes);
  } catch (const tarnel::CommandError&) {
  }
  auto path = tarnel::bookmark_path(bytes);
  if (path && (*path)[0] != '/') __builtin_trap();
  return 0;
}
