#pragma once
// The NULL-ended array of C strings that exec and posix_spawn take for argv
// and envp. The pointers stay valid while `list` lives unchanged.
#include <string>
#include <vector>

namespace tarnel::platform {

inline std::vector<char*> c_strings(const std::vector<std::string>& list) {
  std::vector<char*> out;
  out.reserve(list.size() + 1);
  for (const auto& s : list) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace tarnel::platform
