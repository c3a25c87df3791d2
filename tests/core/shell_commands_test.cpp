// The print job, the print window's reach and the small shell commands.
#include <gtest/gtest.h>

#include "lib/shell_state.hpp"
#include "test_support.hpp"

using namespace tarnel;

namespace {

// Drives shell commands through test::Harness, whose ok and err give a command's result or error
// text and whose call_from sends a command as if from a named window. print_open stores a title
// and HTML pair and opens a print window, and print_take reads that pair back without clearing it,
// even when opening the window failed. From the window named impression, only print_take and
// print_now are shown accepted; every other name tried is refused with a single reply and has no
// effect. opened_take hands out the paths held in the Opened state once, and choose_open answers
// that it is not supported.
TEST(PrintJob, OpenTakeAndReplace) {
  test::Harness h;
  EXPECT_TRUE(h.ok("print_take").is_null());
  EXPECT_TRUE(h.ok("print_open", {{"title", "plan.md"}, {"html", "<h1>Plan</h1>"}}).is_null());
  EXPECT_EQ(h.ok("print_take"), Json::array({"plan.md", "<h1>Plan</h1>"}));
  EXPECT_EQ(h.ok("print_take"), Json::array({"plan.md", "<h1>Plan</h1>"}));  // stays stored
  EXPECT_TRUE(h.ok("print_open", {{"title", "b"}, {"html", ""}}).is_null());
  EXPECT_EQ(h.ok("print_take"), Json::array({"b", ""}));
  EXPECT_EQ(h.shell.print_windows, (std::vector<std::string>{"plan.md", "b"}));
  // Leaving out html fails, and the error text names the missing field.
  EXPECT_NE(h.err("print_open", {{"title", "x"}}).find("html"), std::string::npos);
}

TEST(PrintJob, AFailedWindowKeepsTheJob) {
  test::Harness h;
  h.shell.print_window_failure = "fenêtre impossible";
  EXPECT_EQ(h.err("print_open", {{"title", "t"}, {"html", "<p>x</p>"}}), "fenêtre impossible");
  EXPECT_EQ(h.ok("print_take"), Json::array({"t", "<p>x</p>"}));
}

TEST(PrintJob, PrintNowPrintsTheCallingWindow) {
  test::Harness h;
  auto o = h.call_from("impression", "print_now");
  EXPECT_TRUE(o.ok) << o.error;
  EXPECT_EQ(h.shell.printed, std::vector<std::string>{"impression"});
}

TEST(PrintWindow, MayOnlyTakeTheJobAndPrint) {
  test::Harness h;
  h.ok("print_open", {{"title", "t"}, {"html", "<p>x</p>"}});
  auto take = h.call_from("impression", "print_take");
  EXPECT_TRUE(take.ok) << take.error;
  EXPECT_EQ(take.json, R"(["t","<p>x</p>"])");
  for (const char* name : {"app_quit", "opened_take", "print_open", "set_recent", "version_disponible"}) {
    SCOPED_TRACE(name);
    auto o = h.call_from("impression", name, {{"title", "a"}, {"html", "b"}, {"paths", Json::array()}});
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, std::string("Commande refusée dans cette fenêtre : ") + name);
    EXPECT_EQ(o.replies, 1);
  }
  // The refused app_quit set no exit code, and the refused print_open opened no second window.
  EXPECT_FALSE(h.shell.exit_code);
  EXPECT_EQ(h.shell.print_windows.size(), 1u);
  // Unknown names keep their own answer.
  EXPECT_EQ(h.call_from("impression", "nope").error, unknown_command_text("nope"));
}

TEST(ShellCommands, OpenedTakeIsEmpty) {
  test::Harness h;
  EXPECT_EQ(h.ok("opened_take"), Json::array());
  EXPECT_EQ(h.ok("opened_take"), Json::array());
  {
    auto& o = h.app.state<Opened>();
    std::lock_guard<std::mutex> lock(o.mutex);
    o.paths = {"/a", "/b"};
  }
  EXPECT_EQ(h.ok("opened_take"), Json::array({"/a", "/b"}));
  EXPECT_EQ(h.ok("opened_take"), Json::array());
}

TEST(ShellCommands, ChooseOpenIsNotSupported) {
  test::Harness h;
  EXPECT_EQ(h.err("choose_open", {{"defaultDir", nullptr}}), "non pris en charge");
  EXPECT_EQ(h.err("choose_open", {{"defaultDir", "/tmp"}}), "non pris en charge");
  EXPECT_EQ(h.err("choose_open", Json::object()), "non pris en charge");
  // A defaultDir that is neither null nor text gets a different error, so the argument's type is
  // checked before the unsupported answer is given.
  EXPECT_NE(h.err("choose_open", {{"defaultDir", 3}}), "non pris en charge");
}

}  // namespace
