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
// Plain output is printable ASCII, carriage returns and line feeds: an
// emulator whose parser rests between sequences, on its normal screen with
// the whole screen as its scroll region, stays so through any of it, each
// line feed moves the cursor one line on, and a carriage return puts it at
// the line's start. Dropping plain output before a carriage return that
// `keep` line feeds follow then changes nothing of what the emulator holds
// once it has parsed the rest, provided `keep` is at least its scrollback
// and twice its rows: the lines the dropped output would have pushed out
// are pushed out by those (the first of them written where the cursor was
// rather than on a fresh line, and so the rows below it, which go too).
// Only carriage return and line feed pairs are counted, so a column carried
// over by a lone line feed never reaches a kept line.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace tarnel::pty {

// Whether the byte is plain output: printable ASCII, CR or LF.
inline bool plain_byte(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\r' || c == '\n'; }

// The position of the last byte of `bytes` that is not plain output, or
// npos when all of it is.
std::size_t last_unplain(std::string_view bytes);

class HeldOutput {
 public:
  // Appends bytes read from the terminal.
  void take(std::string_view bytes);

  // Drops the oldest held output as far as `keep` line feeds after it let
  // go: up to the carriage return of the keep-th last CR LF pair of the
  // plain output held before the first byte that is not plain. Answers the
  // bytes dropped. The caller knows that the emulator, once it has parsed
  // what was sent before, is plain (see above).
  std::size_t drop_scrolled(std::size_t keep);

  // The oldest `most` bytes held (fewer when less is held), and their
  // removal once sent.
  std::string_view front(std::size_t most) const;
  void pop(std::size_t n);

  std::size_t size() const { return buf_.size() - head_; }
  bool empty() const { return size() == 0; }
  // Whether every held byte is plain output.
  bool plain() const { return unplain_ == kNone; }

 private:
  static constexpr std::uint64_t kNone = UINT64_MAX;

  // The held bytes are buf_[head_..]; `base_` counts the bytes ever
  // removed, so that a position of the stream is base_ + index - head_.
  std::string buf_;
  std::size_t head_ = 0;
  std::uint64_t base_ = 0;
  // Stream positions: of the carriage return of each CR LF pair held
  // before the first byte that is not plain, oldest first, and of that byte.
  std::deque<std::uint64_t> pairs_;
  std::uint64_t unplain_ = kNone;
  // The last byte taken was a carriage return (a pair may span two reads).
  bool after_cr_ = false;
};

}  // namespace tarnel::pty
