// The drag image: written into the cache folder when missing, never replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/folders.hpp"
#include "test_support.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t be32(const std::string& s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

TEST(DragIcon, WrittenWhenMissingAndNeverReplaced) {
  const fs::path expected = folders::cache_dir() / "glisser-icone.png";
  std::error_code ec;
  fs::remove_all(folders::cache_dir(), ec);  // the cache folder itself is created too
  Harness h;

  EXPECT_EQ(h.ok("drag_icon"), expected.string());
  const std::string png = read_all(expected);
  ASSERT_EQ(png.size(), 1532u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(be32(png, 16), 64u);  // width
  EXPECT_EQ(be32(png, 20), 64u);  // height
  EXPECT_EQ(png[24], 8);          // bits per channel
  EXPECT_EQ(png[25], 6);          // RGBA
  EXPECT_EQ(png[28], 0);          // not interlaced

  // A file already there is the user's business: left as it is.
  std::ofstream(expected, std::ios::binary | std::ios::trunc) << "other";
  EXPECT_EQ(h.ok("drag_icon"), expected.string());
  EXPECT_EQ(read_all(expected), "other");

  // A missing one is written again.
  fs::remove(expected);
  EXPECT_EQ(h.ok("drag_icon"), expected.string());
  EXPECT_EQ(read_all(expected), png);
}

TEST(DragIcon, CacheFolderThatCannotBeMadeGivesTheSystemText) {
  std::error_code ec;
  fs::remove_all(folders::cache_dir(), ec);
  std::ofstream(folders::cache_dir(), std::ios::binary) << "a file";
  Harness h;
  EXPECT_EQ(h.err("drag_icon"), "Not a directory (os error 20)");
  fs::remove(folders::cache_dir());
}

}  // namespace
