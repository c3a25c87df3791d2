// Test entry: every test program runs with HOME, the profile folder and the
// XDG folders inside a temporary folder, never the machine's own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "lib/main_thread.hpp"
#include "platform/signals.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {
std::filesystem::path g_root;
}
std::filesystem::path temp_root() { return g_root; }
}  // namespace tarnel::test

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  // As the program does: a write past the file size limit fails with EFBIG.
  tarnel::platform::ignore_write_signals();
  // A wrapper (session bus, keyring) may already have made the folders.
  if (const char* given = getenv("TARNEL_TEST_ROOT")) {
    tarnel::test::g_root = given;
  } else {
    char tmpl[] = "/tmp/tarnel-test-XXXXXX";
    tarnel::test::g_root = mkdtemp(tmpl);
  }
  auto root = tarnel::test::g_root;
  auto home = root / "home";
  fs::create_directories(home);
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  // The profile folder, where known_hosts lives.
  setenv("USERPROFILE", home.c_str(), 1);
  // No key of the caller's agent is offered to a test server: a test that
  // wants an agent starts its own.
  unsetenv("SSH_AUTH_SOCK");
  if (!getenv("TARNEL_TEST_ROOT")) setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  tarnel::main_thread::adopt();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  if (!getenv("TARNEL_TEST_ROOT") && !getenv("TARNEL_KEEP_TEST_DIR")) {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  return rc;
}
