#pragma once
// The bytes a preview answer hands over: its body, or its whole file read
// back in pieces as a host would.
#include <unistd.h>

#include <optional>
#include <string>

#include "fs/posix.hpp"

namespace tarnel::test {

inline std::string file_body_bytes(const fs::FileBody& f) {
  std::string out;
  char buf[65536];
  std::uint64_t at = 0;
  while (at < f.size) {
    ssize_t k = ::pread(f.fd->get(), buf, sizeof buf, static_cast<off_t>(at));
    if (k <= 0) break;
    out.append(buf, static_cast<std::size_t>(k));
    at += static_cast<std::uint64_t>(k);
  }
  return out;
}

template <class Response>
std::string answer_bytes(const Response& r) {
  return r.file ? file_body_bytes(*r.file) : r.body;
}

}  // namespace tarnel::test
