#pragma once
// Arguments of the terminal commands, local and remote alike.
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/json.hpp"

namespace tarnel::test {

inline Json id_arg(std::uint32_t id) {
  Json a = Json::object();
  a["id"] = id;
  return a;
}

inline Json write_arg(std::uint32_t id, const std::string& data) {
  Json a = id_arg(id);
  a["data"] = data;
  return a;
}

// `keep`: the lines a local terminal's emulator keeps, told with bytes
// after which it is plain (0: not told).
inline Json ack_arg(std::uint32_t id, std::size_t bytes, std::size_t keep = 0) {
  Json a = id_arg(id);
  a["bytes"] = bytes;
  if (keep) a["keep"] = keep;
  return a;
}

inline Json resize_arg(std::uint32_t id, unsigned cols, unsigned rows) {
  Json a = id_arg(id);
  a["cols"] = cols;
  a["rows"] = rows;
  return a;
}

}  // namespace tarnel::test
