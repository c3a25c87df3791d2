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

// Everything held, in the order it goes.
std::string held_text(HeldOutput h) {
  std::string out;
  while (!h.empty()) {
    auto piece = h.front(h.size());
    out += piece;
    h.pop(piece.size());
  }
  return out;
}

struct DropCase {
  const char* name;
  std::vector<std::string> takes;  // what is read, read by read
  std::size_t keep;
  std::string left;                // what goes to the page after dropping
};

TEST(HeldOutput, DropsOnlyPlainLinesThatKeepLinesFeedsFollow) {
  const std::string clear = "\x1b[2K";
  const DropCase cases[] = {
      // From the carriage return of the keep-th last pair on.
      {"lines", {lines(0, 10)}, 3, "\r\n" + lines(8, 10)},
      {"fewer pairs than keep", {lines(0, 3)}, 3, lines(0, 3)},
      {"a partial line after the pairs", {lines(0, 5) + "tail"}, 2, "\r\n" + lines(4, 5) + "tail"},
      // A sequence other than SGR ends what may be dropped: only pairs
      // before it count, and it and what follows are kept whole.
      {"a sequence after plain lines", {lines(0, 6) + clear + lines(6, 20)}, 2, "\r\n" + lines(5, 6) + clear + lines(6, 20)},
      {"a sequence first", {clear + lines(0, 20)}, 2, clear + lines(0, 20)},
      {"a private mode", {"\x1b[?1049h" + lines(0, 20)}, 2, "\x1b[?1049h" + lines(0, 20)},
      {"a title", {"\x1b]2;t\x07" + lines(0, 20)}, 2, "\x1b]2;t\x07" + lines(0, 20)},
      {"an SGR too long", {"\x1b[" + std::string(200, '1') + "m" + lines(0, 20)}, 2,
       "\x1b[" + std::string(200, '1') + "m" + lines(0, 20)},
      {"a tab is not plain", {"a\tb\r\n" + lines(0, 9)}, 2, "a\tb\r\n" + lines(0, 9)},
      {"a character beyond ASCII is not plain", {"\xc3\xa9\r\n" + lines(0, 9)}, 2, "\xc3\xa9\r\n" + lines(0, 9)},
      // A lone line feed keeps the column: it is no pair.
      {"lone line feeds", {"a\nb\nc\nd\ne\n"}, 2, "a\nb\nc\nd\ne\n"},
      {"carriage returns alone", {"a\rb\rc\rd\r"}, 1, "a\rb\rc\rd\r"},
      // A pair split between two reads counts.
      {"a pair across reads", {"x\r", "\ny\r", "\nz\r", "\n"}, 2, "\r\nz\r\n"},
      // The colours of what goes go on before what is kept, from the last
      // sequence that resets them all.
      {"colours", {"\x1b[31m" + lines(0, 5) + "\x1b[1;32m" + lines(5, 10)}, 2, "\x1b[31m\x1b[1;32m\r\n" + lines(9, 10)},
      {"a reset", {"\x1b[31m" + lines(0, 3) + "\x1b[0m" + lines(3, 6) + "\x1b[38:2::1:2:3m" + lines(6, 10)}, 2,
       "\x1b[0m\x1b[38:2::1:2:3m\r\n" + lines(9, 10)},
      {"a reset without parameters", {"\x1b[4m" + lines(0, 3) + "\x1b[m" + lines(3, 10)}, 2, "\x1b[m\r\n" + lines(9, 10)},
      {"a reset first of several", {"\x1b[4m" + lines(0, 3) + "\x1b[00;7m" + lines(3, 10)}, 2, "\x1b[00;7m\r\n" + lines(9, 10)},
      {"colours after the drop stay", {lines(0, 10) + "\x1b[35m"}, 2, "\r\n" + lines(9, 10) + "\x1b[35m"},
      {"an SGR across reads", {lines(0, 3) + "\x1b[3", "4m" + lines(3, 10)}, 2, "\x1b[34m\r\n" + lines(9, 10)},
  };
  for (const auto& c : cases) {
    HeldOutput h;
    for (const auto& t : c.takes) h.take(t);
    h.drop_scrolled(c.keep);
    EXPECT_EQ(held_text(h), c.left) << c.name;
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

  // What is held after a sequence that is not plain stays so until all of
  // it has gone; then new output is plain again.
  HeldOutput g;
  g.take(lines(0, 2) + "\x1b[2J" + lines(2, 8));
  EXPECT_FALSE(g.plain());
  EXPECT_EQ(g.drop_scrolled(1), 6u);
  g.pop(3);
  EXPECT_FALSE(g.plain());
  EXPECT_EQ(g.drop_scrolled(2), 0u);
  g.pop(g.size());
  EXPECT_TRUE(g.plain());
  g.take(lines(8, 12));
  g.drop_scrolled(2);
  EXPECT_EQ(held_text(g), "\r\n" + lines(11, 12));

  // A colour begun in what was sent and ended in what is held: nothing is
  // dropped while that is held.
  HeldOutput m;
  m.take("a\x1b[3");
  m.pop(4);
  m.take("1m" + lines(0, 10));
  EXPECT_FALSE(m.plain());
  EXPECT_EQ(m.drop_scrolled(2), 0u);
  EXPECT_EQ(held_text(m), "1m" + lines(0, 10));
  m.pop(m.size());
  m.take(lines(10, 20));
  m.drop_scrolled(2);
  EXPECT_EQ(held_text(m), "\r\n" + lines(19, 20));

  // Carried colours go first, and in pieces; more dropped later adds its own.
  HeldOutput k;
  k.take("\x1b[31m" + lines(0, 10));
  k.drop_scrolled(2);
  EXPECT_EQ(k.front(3), "\x1b[3");
  k.pop(3);
  k.take("\x1b[1m" + lines(10, 20));
  k.drop_scrolled(2);
  EXPECT_EQ(held_text(k), "1m\x1b[1m\r\n" + lines(19, 20));

  // Everything goes in order, in pieces.
  HeldOutput f;
  const auto all = lines(0, 50000);
  f.take(all);
  EXPECT_EQ(held_text(f), all);
}

TEST(HeldOutput, ScanFindsWhereTheEmulatorIsLastLeftNotPlain) {
  const std::pair<std::vector<std::string>, std::size_t> cases[] = {
      {{"abc\r\n"}, 0},
      {{""}, 0},
      {{"a\x1b[0mb\x07z"}, 7},
      {{"a\x1b[31;1mb"}, 0},
      {{"\x1b[?25hx"}, 3},
      {{"x\x1b[3"}, 4},           // still within a sequence at the end
      {{"x\x1b[3", "1mz"}, 0},    // which ends as an SGR
      {{"x\x1b[3", "1Hz"}, 2},    // or as another
      {{std::string("\0a", 2)}, 1},
      {{"\x7f"}, 1},
      {{"\x1b"}, 1},
  };
  for (const auto& [reads, want] : cases) {
    PlainScan scan;
    std::size_t end = 0;
    for (const auto& r : reads) end = scan.not_plain_end(r);
    EXPECT_EQ(end, want) << reads.back();
  }
}

// Runs of printable characters are passed several bytes at a step: a byte
// that is not plain, or a sequence, at any place of a long run and in
// reads split anywhere is found where the byte-by-byte scan finds it, and
// the bytes at the edges of the printable range are plain.
TEST(HeldOutput, ScanOfLongRunsFindsWhatTheByteByByteScanFinds) {
  const std::string run = "The quick brown fox jumps~ over the lazy dog 0123456789";
  // Each with whether it leaves the emulator plain.
  const std::pair<std::string, bool> marks[] = {
      {std::string(1, '\0'), false}, {"\x1f", false}, {"\x7f", false},    {"\x80", false},     {"\xff", false},
      {"\xc3\xa9", false},          {"\t", false},   {"\x1b[2J", false}, {"\x1b[3", false},   {"\x1b[1;31m", true},
      {" ", true},                  {"~", true},    {"\r\n", true}};
  // The byte-by-byte scan of `bytes`, as not_plain_end answers.
  auto bytewise = [](PlainScan& scan, std::string_view bytes) {
    std::size_t end = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (scan.step(static_cast<unsigned char>(bytes[i])) == PlainScan::Step::Not) end = i + 1;
    }
    return scan.open() ? bytes.size() : end;
  };
  for (const auto& [mark, plain] : marks) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = run.substr(0, at) + mark + run;
      for (std::size_t split = 0; split <= text.size(); ++split) {
        const auto first = std::string_view(text).substr(0, split), second = std::string_view(text).substr(split);
        PlainScan scan, want;
        EXPECT_EQ(scan.not_plain_end(first), bytewise(want, first));
        EXPECT_EQ(scan.not_plain_end(second), bytewise(want, second))
            << "mark " << testing::PrintToString(mark) << " at " << at << ", split at " << split;
      }
      PlainScan whole;
      EXPECT_EQ(whole.not_plain_end(text) == 0, plain) << testing::PrintToString(mark) << " at " << at;
      // Held output is plain, and its lines may be dropped, only without
      // such a byte.
      HeldOutput h;
      h.take(text);
      h.take(lines(0, 5));
      EXPECT_EQ(h.plain(), plain) << testing::PrintToString(mark) << " at " << at;
      EXPECT_EQ(h.drop_scrolled(2) > 0, plain) << testing::PrintToString(mark) << " at " << at;
    }
  }
}

}  // namespace
