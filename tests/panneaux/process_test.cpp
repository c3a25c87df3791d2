// The process layer under panel commands, with the child's end seen through
// a pidfd and by looking in turns (kernels without pidfds).
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "test_support.hpp"

using namespace tarnel;
namespace fs = std::filesystem;

namespace {

platform::ChildResult run_sh(const std::string& script, bool pidfd, std::optional<std::string> input = std::nullopt,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  platform::ChildRun run;
  run.program = "/bin/sh";
  run.argv = {"sh", "-c", script};
  run.env = {"PATH=/usr/bin:/bin"};
  run.input = std::move(input);
  run.limit = limit;
  run.end_by_pidfd = pidfd;
  return platform::run_child(run);
}

class ChildEnd : public testing::TestWithParam<bool> {};

TEST_P(ChildEnd, CodesOutputsInputAndLimit) {
  bool pidfd = GetParam();
  struct Case {
    const char* script;
    std::optional<std::string> input;
    std::optional<int> code;
    std::string out, err;
  } cases[] = {
      {"exit 3", std::nullopt, 3, "", ""},
      {"echo o; echo e >&2; exit 0", std::nullopt, 0, "o\n", "e\n"},
      {"kill -9 $$", std::nullopt, std::nullopt, "", ""},
      {"exec cat", std::string("entrée\n"), 0, "entrée\n", ""},
      {"exec cat", std::nullopt, 0, "", ""},
      // Closes both outputs, then goes on a little before ending.
      {"exec >&- 2>&-; read x; exit 7", std::string("x\n"), 7, "", ""},
  };
  for (const auto& c : cases) {
    auto r = run_sh(c.script, pidfd, c.input);
    EXPECT_EQ(r.code, c.code) << c.script;
    EXPECT_EQ(r.out.start, c.out) << c.script;
    EXPECT_EQ(r.err.start, c.err) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
  auto r = run_sh("echo avant; exec sleep 120", pidfd, std::nullopt, std::chrono::milliseconds(300));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.code, std::nullopt);
  EXPECT_EQ(r.out.start, "");
  EXPECT_GE(r.elapsed.count(), 300);
  // Ended by its limit, not by the command's own end.
  EXPECT_LT(r.elapsed.count(), 120000);
}

INSTANTIATE_TEST_SUITE_P(Both, ChildEnd, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "Pidfd" : "InTurns"; });

// Each output keeps its first and last `keep` bytes and counts the rest;
// up to twice `keep` it is kept whole.
TEST(ChildOutput, KeepsBothEndsAndCountsWhatLiesBetween) {
  struct Case {
    const char* script;
    std::string start, end;
    std::uint64_t left_out;
  } cases[] = {
      {"printf ''", "", "", 0},
      {"printf abcdefgh", "abcdefgh", "", 0},
      {"printf abcdefghi", "abcd", "fghi", 1},
      // Many small writes, the end gathered and cut again and again.
      {"printf deb; i=0; while [ $i -lt 500 ]; do printf x; i=$((i+1)); done; printf fin", "debx", "xfin", 498},
      {"head -c 3000000 /dev/zero | tr '\\0' z; printf 1234", "zzzz", "1234", 2999996},
  };
  for (const auto& c : cases) {
    for (bool on_err : {false, true}) {
      platform::ChildRun run;
      run.program = "/bin/sh";
      run.argv = {"sh", "-c", on_err ? std::string("{ ") + c.script + "; } >&2" : c.script};
      run.env = {"PATH=/usr/bin:/bin"};
      run.limit = std::chrono::seconds(20);
      run.keep = 4;
      auto r = platform::run_child(run);
      const auto& kept = on_err ? r.err : r.out;
      const auto& other = on_err ? r.out : r.err;
      EXPECT_EQ(kept.start, c.start) << c.script;
      EXPECT_EQ(kept.end, c.end) << c.script;
      EXPECT_EQ(kept.left_out, c.left_out) << c.script;
      EXPECT_EQ(other.start + other.end, "") << c.script;
      EXPECT_EQ(r.code, 0) << c.script;
    }
  }
}

TEST(ChildStart, FailuresSayWhichStepFailed) {
  platform::ChildRun run;
  run.program = "/nonexistent/program";
  run.argv = {"program"};
  try {
    platform::run_child(run);
    ADD_FAILURE() << "started";
  } catch (const platform::ChildError& e) {
    EXPECT_EQ(e.stage, platform::ChildStage::Start);
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

}  // namespace
