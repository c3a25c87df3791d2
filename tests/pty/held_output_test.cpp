// What a terminal's reader holds while the page is behind: plain lines the
// emulator would push out of its scrollback are dropped, nothing else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pty/held_output.hpp"

using namespace tarnel::pty;

namespace {

std::string lines(int from, int to) {
  std::string out;
  for (int i = from; i < to; ++i) out += "L" + std::to_string(i) + "\r\n";
  return out;
}

std::string held_text(const HeldOutput& h) { return std::string(h.front(h.size())); }

struct DropCase {
  const char* name;
  std::vector<std::string> takes;  // what is read, read by read
  std::size_t keep;
  std::string left;                // what is held after dropping
};

TEST(HeldOutput, DropsOnlyPlainLinesThatKeepLinesFeedsFollow) {
  const std::string esc = "\x1b[31mred\x1b[0m\r\n";
  const DropCase cases[] = {
      // From the carriage return of the keep-th last pair on.
      {"lines", {lines(0, 10)}, 3, "\r\n" + lines(8, 10)},
      {"fewer pairs than keep", {lines(0, 3)}, 3, lines(0, 3)},
      {"a partial line after the pairs", {lines(0, 5) + "tail"}, 2, "\r\n" + lines(4, 5) + "tail"},
      // A sequence ends what may be dropped: only pairs before it count,
      // and it and what follows are kept whole.
      {"a sequence after plain lines", {lines(0, 6) + esc + lines(6, 20)}, 2, "\r\n" + lines(5, 6) + esc + lines(6, 20)},
      {"a sequence first", {esc + lines(0, 20)}, 2, esc + lines(0, 20)},
      {"a tab is not plain", {"a\tb\r\n" + lines(0, 9)}, 2, "a\tb\r\n" + lines(0, 9)},
      {"a character beyond ASCII is not plain", {"\xc3\xa9\r\n" + lines(0, 9)}, 2, "\xc3\xa9\r\n" + lines(0, 9)},
      // A lone line feed keeps the column: it is no pair.
      {"lone line feeds", {"a\nb\nc\nd\ne\n"}, 2, "a\nb\nc\nd\ne\n"},
      {"carriage returns alone", {"a\rb\rc\rd\r"}, 1, "a\rb\rc\rd\r"},
      // A pair split between two reads counts.
      {"a pair across reads", {"x\r", "\ny\r", "\nz\r", "\n"}, 2, "\r\nz\r\n"},
  };
  for (const auto& c : cases) {
    HeldOutput h;
    std::size_t taken = 0;
    for (const auto& t : c.takes) {
      h.take(t);
      taken += t.size();
    }
    const auto dropped = h.drop_scrolled(c.keep);
    EXPECT_EQ(held_text(h), c.left) << c.name;
    EXPECT_EQ(dropped + h.size(), taken) << c.name;
  }
}

TEST(HeldOutput, SentOutputIsNeitherDroppedNorCounted) {
  // A carriage return already sent: the line feed that completes its pair
  // is no pair of the held output.
  HeldOutput h;
  h.take("a\r");
  h.pop(2);
  h.take("\nb\r\nc\r\n");
  EXPECT_EQ(h.drop_scrolled(1), 5u);
  EXPECT_EQ(held_text(h), "\r\n");

  // Once the byte that is not plain has gone, what follows it is plain
  // again and its pairs count.
  HeldOutput g;
  g.take(lines(0, 2) + "\x1b" + lines(2, 8));
  EXPECT_FALSE(g.plain());
  EXPECT_EQ(g.drop_scrolled(1), 6u);
  g.pop(g.size() - lines(2, 8).size());
  EXPECT_TRUE(g.plain());
  g.drop_scrolled(2);
  EXPECT_EQ(held_text(g), "\r\n" + lines(7, 8));

  // Everything goes in order, in pieces.
  HeldOutput f;
  const auto all = lines(0, 50000);
  f.take(all);
  std::string out;
  while (!f.empty()) {
    auto piece = f.front(8192);
    out += piece;
    f.pop(piece.size());
  }
  EXPECT_EQ(out, all);
  EXPECT_EQ(f.drop_scrolled(1), 0u);
}

TEST(HeldOutput, LastUnplainFindsTheLastByteThatIsNotPlain) {
  EXPECT_EQ(last_unplain("abc\r\n"), std::string_view::npos);
  EXPECT_EQ(last_unplain(""), std::string_view::npos);
  EXPECT_EQ(last_unplain("a\x1b[0mb\x07z"), 6u);
  EXPECT_EQ(last_unplain(std::string_view("\0a", 2)), 0u);
  EXPECT_EQ(last_unplain("\x7f"), 0u);
}

}  // namespace
