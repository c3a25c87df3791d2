#pragma once
// Output a terminal's reader has read and not yet sent to the page.
//
// While the page's emulator is behind (see output_flow.hpp), a reader keeps
// reading plain lines rather than leave the program waiting on its full
// terminal, and holds only those the emulator would still keep: a line
// followed by enough others has scrolled out of the emulator's scrollback
// by the time it is parsed, and never shows. So a program that writes
// megabytes of lines (a build, `cat` of a log) goes at its own pace, and the
// page parses the last screens of it.
//
// Plain output is printable ASCII, carriage returns, line feeds and whole
// SGR sequences (ESC [ digits, ";" and ":" m: colours and styles): an
// emulator whose parser rests between sequences, on its normal screen with
// the whole screen as its scroll region, stays so through any of it, each
// line feed moves the cursor one line on, and a carriage return puts it at
// the line's start. Dropping plain output before a carriage return that
// `keep` line feeds follow then changes nothing of what the emulator holds
// once it has parsed the rest, provided `keep` is at least its scrollback
// and twice its rows: the lines the dropped output would have pushed out
// are pushed out by those (the first of them written where the cursor was
// rather than on a fresh line, and so the rows below it, which go too). The
// SGR sequences of what is dropped go on to the page in its place (from the
// last one that resets them all), so that the kept lines have the colours
// they had. Only carriage return and line feed pairs are counted, so a
// column carried over by a lone line feed never reaches a kept line.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tarnel::pty {

// Follows output byte by byte through what leaves an emulator plain.
class PlainScan {
 public:
  enum class Step {
    Text,  // a printable character
    Cr,
    Lf,
    Open,  // within an SGR sequence
    Sgr,   // the end of an SGR sequence
    Not,   // leaves the emulator not plain (the sequence it ends, if any)
  };
  Step step(unsigned char c);
  bool open() const { return state_ != State::Ground; }

  // Reads `bytes`; answers the index one past the last of them that leaves
  // the emulator not plain (or still within a sequence at their end), 0
  // when there is none.
  std::size_t not_plain_end(std::string_view bytes);

 private:
  enum class State { Ground, Esc, Params };
  State state_ = State::Ground;
  std::size_t length_ = 0;
};

class HeldOutput {
 public:
  // Appends bytes read from the terminal.
  void take(std::string_view bytes);

  // Drops the oldest held output as far as `keep` line feeds after it let
  // go: up to the carriage return of the keep-th last CR LF pair of the
  // plain output held before the first byte that is not plain. Answers the
  // bytes dropped (the SGR sequences among them, which go on, not
  // counted). The caller knows that the emulator, once it has parsed what
  // was sent before, is plain (see above).
  std::size_t drop_scrolled(std::size_t keep);

  // The oldest `most` bytes held (fewer when less is held, or the carried
  // sequences alone), and their removal once sent.
  std::string_view front(std::size_t most) const;
  void pop(std::size_t n);

  std::size_t size() const { return carried_.size() + buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  // Whether every held byte is plain output.
  bool plain() const { return unplain_ == kNone; }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;
  // Carried sequences beyond this size are not gathered: nothing is
  // dropped rather.
  static constexpr std::size_t kCarriedMost = 4096;

  std::size_t held_bytes() const { return buf_.size() - head_; }

  // The SGR sequences of dropped output, sent before the held bytes.
  std::string carried_;
  // The held bytes are buf_[head_..]; `base_` counts the bytes ever
  // removed, so that a position of the stream is base_ + index - head_.
  std::string buf_;
  std::size_t head_ = 0;
  std::uint64_t base_ = 0;
  // Of the plain output held before the first byte that is not plain
  // (stream positions): the carriage return of each CR LF pair and each
  // SGR sequence ([start, end)), oldest first; and that byte, or the
  // sequence it ends.
  std::deque<std::uint64_t> pairs_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> sgrs_;
  std::uint64_t unplain_ = kNone;
  // Through every byte taken, in order.
  PlainScan scan_;
  std::uint64_t seq_start_ = 0;
  std::uint64_t cr_at_ = kNone;  // the last byte taken was this CR
};

}  // namespace tarnel::pty
