// The quit protocol's answers to close and exit requests.
#include <gtest/gtest.h>

#include "lib/quit.hpp"
#include "test_support.hpp"

namespace tarnel {
namespace {

// Pumps for 20 ms so that posted events reach the shell, then counts the "quitter" events, each
// with a null payload. The count covers all events since the harness began, not only those since
// the last call.
int quitter_events(test::Harness& h) {
  test::pump_until([] { return false; }, std::chrono::milliseconds(20));
  int n = 0;
  for (auto& [name, payload] : h.shell.events) {
    if (name == "quitter") {
      EXPECT_EQ(payload, "null");
      ++n;
    }
  }
  return n;
}

TEST(Quit, ClosingMainIsRefusedAndAsksThePageEachTime) {
  test::Harness h;
  // Closing "main" is refused each time, and each refusal emits its own quitter event.
  EXPECT_FALSE(on_close_request(h.app, "main"));
  EXPECT_FALSE(on_close_request(h.app, "main"));
  EXPECT_EQ(quitter_events(h), 2);
}

TEST(Quit, OtherWindowsCloseWithoutAsking) {
  test::Harness h;
  // Labels match "main" exactly: "Main", "main " and "" close without a quitter event.
  for (const char* label : {"impression", "Main", "main ", ""}) {
    EXPECT_TRUE(on_close_request(h.app, label)) << label;
  }
  EXPECT_EQ(quitter_events(h), 0);
}

TEST(Quit, ExitRequests) {
  test::Harness h;
  EXPECT_TRUE(on_exit_request(h.app, 0));
  EXPECT_TRUE(on_exit_request(h.app, 3));
  EXPECT_EQ(quitter_events(h), 0);
  // Without an exit code the exit is refused and the page is asked, so the running count rises to
  // 1.
  EXPECT_FALSE(on_exit_request(h.app, std::nullopt));
  EXPECT_EQ(quitter_events(h), 1);
}

TEST(Quit, AfterAppQuitNothingIsRefused) {
  test::Harness h;
  // After app_quit has set the quitting flag, both kinds of request are accepted without asking
  // the page.
  h.ok("app_quit");
  EXPECT_EQ(h.shell.exit_code, 0);
  EXPECT_TRUE(on_close_request(h.app, "main"));
  EXPECT_TRUE(on_exit_request(h.app, std::nullopt));
  EXPECT_EQ(quitter_events(h), 0);
}

}  // namespace
}  // namespace tarnel
