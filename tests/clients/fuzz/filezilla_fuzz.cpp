// The FileZilla reader and its RemoteDir conversion on arbitrary text.
#include <cstdint>
#include <string>

#include "import/importers.hpp"
#include "lib/command.hpp"

// Traps when a client read from arbitrary text has an id without the "filezilla:" prefix, or when
// filezilla_path gives a non-empty path not starting with '/'; a CommandError from the reader is
// an accepted refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  try {
    auto parsed = tarnel::parse_filezilla_text(text);
    for (const auto& c : parsed.clients) {
      if (c.id.rfind("filezilla:", 0) != 0) __builtin_trap();
    }
  } catch (const tarnel::CommandError&) {
  }
  auto path = tarnel::filezilla_path(text);
  if (!path.empty() && path[0] != '/') __builtin_trap();
  return 0;
}
