#pragma once
// Shared pieces of the client-area tests: files of the data folder, the
// keyring seen through secret-tool, child runs of this test program.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarnel::test {

std::filesystem::path data_dir();
// The peers' library's (the folders on the way made).
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

// Runs `argv` (no shell), feeding `input`; answers exit status and output
// (standard output and standard error together).
struct Run {
  int status = -1;
  std::string out;
};
Run run(const std::vector<std::string>& argv, const std::string& input = "");

// The keyring as the desktop tools see it.
std::optional<std::string> keyring_lookup(const std::string& service, const std::string& account);
void keyring_store(const std::string& service, const std::string& account,
                   const std::string& secret);

// Ends this run's keyring daemon and starts it again on the same bus,
// keyring file and password (the wrapper's), as a desktop restarts its
// keyring under running programs; returns once the new one answers.
void restart_keyring();

// Runs this test program again with only `filter` (disabled cases allowed),
// with `env` changes (an empty value unsets the variable).
Run run_self(const std::string& filter, const std::map<std::string, std::string>& env = {});

// The names in `dir` that are the program's temporary names there.
std::vector<std::string> temp_files_in(const std::filesystem::path& dir);

// Whether any file under `dir` contains `needle`.
bool any_file_contains(const std::filesystem::path& dir, const std::string& needle);

// Removes the data files, so each case starts with an empty data folder.
class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override;
  Harness h;
};

}  // namespace tarnel::test
