// Local processes that open connections to the assistant server without a
// token and never finish a request: the server sheds them, and the page and
// real assistants go on working, with the open-files limit of a desktop.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <sstream>

#include "peers.hpp"
#include "sdk_fixture.hpp"

using namespace tarnel;
using namespace tarnel::test;
namespace sfs = std::filesystem;

namespace {

// The soft and hard open-files limits of this test process for a while.
class FilesLimit {
 public:
  explicit FilesLimit(rlim_t n) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low{n, n};
    ok = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~FilesLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }
  bool ok = false;

 private:
  rlimit old_{};
};

TEST_F(Sdk, TricklingConnectionsAreShedWhileOthersWork) {
  write_file(at("a.txt"), "un\n");
  auto page_file = fresh_dir("page") / "p.txt";
  write_file(page_file, "page\n");
  // Started before the limit is lowered: it holds its 2,000 sockets under
  // its own limit.
  Child attacker({"/usr/bin/python3", TARNEL_SOURCE_DIR "/tests/mcp/peers/trickle.py", std::to_string(port), "2000",
                  "1", "90"},
                 {}, true);
  FilesLimit limit(1024);
  ASSERT_TRUE(limit.ok);
  ASSERT_EQ(attacker.read_line(120000), "opened");

  // While the attack goes on: the page's own reads, and an assistant's
  // connection among the trickling ones.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(h.ok("read_file", {{"path", page_file.string()}})["content"], "page\n");
    auto lines = calls(Json::array({Json{{"op", "ping"}}, tool("lire", Json{{"chemin", "a.txt"}})}));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], (Json{{"ok", true}, {"value", Json::object()}}));
    EXPECT_EQ(lines[2], text_of(false, "     1\tun"));
  }
  // A new connection to the SSH server needs descriptors too.
  auto second = connect_key(h, "k2", d.port(), d.user(), "Prod 2");
  EXPECT_NE(second, 0u);

  auto end = attacker.read_line(120000);
  std::istringstream words(end);
  std::string word;
  double longest = 1e9;
  words >> word >> longest;
  ASSERT_EQ(word, "closed") << end;
  // No connection without a whole request head outlives the head's few
  // seconds by much, however loaded the machine.
  EXPECT_LT(longest, 30.0) << end;
}

}  // namespace
