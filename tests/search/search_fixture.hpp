#pragma once
// Files and trees for the search tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace tarnel::test {

// Writes `bytes` to `p`, making the missing folders.
inline void put_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// Runs a shell line; true when it exits with 0.
inline bool sh(const std::string& line) { return std::system(line.c_str()) == 0; }

// A git work tree at `dir` (made by git itself).
inline void git_init(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(sh("git init -q '" + dir.string() + "'"));
}

}  // namespace tarnel::test
