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

inline Json ack_arg(std::uint32_t id, std::size_t bytes) {
  Json a = id_arg(id);
  a["bytes"] = bytes;
  return a;
}

inline Json resize_arg(std::uint32_t id, unsigned cols, unsigned rows) {
  Json a = id_arg(id);
  a["cols"] = cols;
  a["rows"] = rows;
  return a;
}

}  // namespace tarnel::test
