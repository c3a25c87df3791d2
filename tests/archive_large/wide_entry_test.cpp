// A ZIP entry of more than 4 GiB (its sizes in the 64-bit extra field):
// listed with its real size and extracted whole with its checksum checked.
// Slow (it writes and reads back 4.1 GiB), hence an area of its own.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "archive/extract.hpp"
#include "archive/listing.hpp"
#include "lib/json.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kSize = (4ull << 30) + (100ull << 20) + 7;

TEST(ArchiveWideEntry, ListsAndExtractsPastFourGiB) {
  auto d = fresh_dir("wide-entry");
  struct Remove {
    stdfs::path d;
    ~Remove() { stdfs::remove_all(d); }
  } remove{d};
  auto zip = d / "big.zip";
  Json members = Json::array({{{"name", "big/zeros.bin"}, {"size", kSize}},
                              {{"name", "big/after.txt"}, {"data", "after"}}});
  std::string script = std::string(TARNEL_SOURCE_DIR) + "/tests/archive/craft.py";
  const char* argv[] = {"python3", script.c_str(), "zip64", zip.c_str(), nullptr, nullptr};
  std::string list_text = members.dump();
  argv[4] = list_text.c_str();
  gint status = -1;
  GError* error = nullptr;
  ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                           nullptr, &status, &error));
  ASSERT_TRUE(g_spawn_check_wait_status(status, nullptr));
  ASSERT_LT(stdfs::file_size(zip), 64u << 20);  // zeros deflate to little

  auto list = Json::parse(archive::archive_open(zip.string(), archive::Kind::Zip, archive::Compression::None, "big").text);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["size"].get<std::uint64_t>(), kSize);
  EXPECT_EQ(list[1]["size"], 5);

  auto made = archive::archive_list_extract(zip.string(), zip.string(), d.string());
  EXPECT_EQ(made, (d / "big").string());
  EXPECT_EQ(stdfs::file_size(d / "big/zeros.bin"), kSize);
  std::ifstream after(d / "big/after.txt");
  std::string text;
  after >> text;
  EXPECT_EQ(text, "after");
  // A few bytes near the end: zeros.
  std::ifstream big(d / "big/zeros.bin", std::ios::binary);
  big.seekg(static_cast<std::streamoff>(kSize - 16));
  char tail[16] = {1};
  big.read(tail, 16);
  EXPECT_EQ(std::string(tail, 16), std::string(16, '\0'));
}

}  // namespace
}  // namespace tarnel::test
