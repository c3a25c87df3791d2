#include "pty/held_output.hpp"

#include <cstring>

namespace tarnel::pty {

namespace {

// Longer SGR sequences are taken as not plain (an emulator drops what it
// cannot hold of them).
constexpr std::size_t kSgrMost = 128;

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The length of the run of printable characters that `bytes` starts with.
// Most output is such runs: they are tested eight bytes at a time.
std::size_t printable_run(std::string_view bytes) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, bytes.data() + i, 8);
    // A high bit for some byte below 0x20, and for some byte above 0x7e
    // (0x7f plus one sets it, a byte of 0x80 or more has it): exact as to
    // whether there is one, not as to which.
    const std::uint64_t below = (w - 0x20 * kOnes) & ~w & kHighs;
    const std::uint64_t above = ((w + kOnes) | w) & kHighs;
    if (below | above) break;
  }
  while (i < n && printable(static_cast<unsigned char>(bytes[i]))) ++i;
  return i;
}

// Whether an SGR sequence's parameters (between "ESC [" and "m") reset
// every attribute first: none, or a first parameter of zeros.
bool resets_all(std::string_view params) {
  std::size_t i = 0;
  while (i < params.size() && params[i] == '0') ++i;
  return i == params.size() || params[i] == ';';
}

}  // namespace

PlainScan::Step PlainScan::step(unsigned char c) {
  switch (state_) {
    case State::Ground:
      if (printable(c)) return Step::Text;
      if (c == '\r') return Step::Cr;
      if (c == '\n') return Step::Lf;
      if (c == 0x1b) {
        state_ = State::Esc;
        return Step::Open;
      }
      return Step::Not;
    case State::Esc:
      if (c == '[') {
        state_ = State::Params;
        length_ = 0;
        return Step::Open;
      }
      break;
    case State::Params:
      if (((c >= '0' && c <= '9') || c == ';' || c == ':') && ++length_ <= kSgrMost) return Step::Open;
      if (c == 'm') {
        state_ = State::Ground;
        return Step::Sgr;
      }
      break;
  }
  // Any other sequence, or a byte that breaks one off: what the emulator
  // then does is not followed here. The next byte is read as if between
  // sequences; whoever relies on that waits for the emulator to say it is.
  state_ = State::Ground;
  return Step::Not;
}

std::size_t PlainScan::not_plain_end(std::string_view bytes) {
  std::size_t end = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (state_ == State::Ground) {
      i += printable_run(bytes.substr(i));
      if (i == bytes.size()) break;
    }
    if (step(static_cast<unsigned char>(bytes[i])) == Step::Not) end = i + 1;
  }
  return open() ? bytes.size() : end;
}

void HeldOutput::take(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::uint64_t at = base_ + held_bytes();
  buf_.append(bytes);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Printable characters between sequences, most of any output, change
    // nothing here but end a carriage return's pair: a run of them is
    // passed in one step.
    if (!scan_.open() && printable(static_cast<unsigned char>(bytes[i]))) {
      i += printable_run(bytes.substr(i)) - 1;
      cr_at_ = kNone;
      continue;
    }
    const std::uint64_t pos = at + i;
    const bool was_open = scan_.open();
    const auto step = scan_.step(static_cast<unsigned char>(bytes[i]));
    const std::uint64_t cr = cr_at_;
    cr_at_ = step == PlainScan::Step::Cr ? pos : kNone;
    if (unplain_ != kNone) continue;
    switch (step) {
      case PlainScan::Step::Lf:
        if (cr != kNone && cr >= base_) pairs_.push_back(cr);
        break;
      case PlainScan::Step::Open:
        if (bytes[i] == 0x1b) seq_start_ = pos;
        break;
      case PlainScan::Step::Sgr:
        // A sequence begun in what was sent is not carried: nothing is
        // dropped until what is held has gone.
        if (seq_start_ < base_) unplain_ = pos;
        else sgrs_.emplace_back(seq_start_, pos + 1);
        break;
      case PlainScan::Step::Not:
        // From the start of the sequence it breaks off, if any.
        unplain_ = was_open ? seq_start_ : pos;
        break;
      default:
        break;
    }
  }
}

std::size_t HeldOutput::drop_scrolled(std::size_t keep) {
  if (keep == 0 || pairs_.size() <= keep) return 0;
  const std::uint64_t to = pairs_[pairs_.size() - keep];
  // The sequences of what goes, from the last that resets all (else after
  // those carried already).
  std::size_t last = 0;
  for (; last < sgrs_.size() && sgrs_[last].second <= to; ++last) {
  }
  std::size_t first = last;
  bool reset = false;
  std::size_t length = 0;
  while (first > 0 && !reset) {
    const auto [start, end] = sgrs_[--first];
    length += end - start;
    reset = resets_all(std::string_view(buf_).substr(head_ + (start - base_) + 2, end - start - 3));
  }
  std::string carried = reset ? std::string() : carried_;
  if (carried.size() + length > kCarriedMost) return 0;
  for (std::size_t i = first; i < last; ++i) {
    const auto [start, end] = sgrs_[i];
    carried.append(buf_, head_ + (start - base_), end - start);
  }
  const auto n = static_cast<std::size_t>(to - base_);
  carried_.clear();
  pop(n);
  carried_ = std::move(carried);
  return n;
}

std::string_view HeldOutput::front(std::size_t most) const {
  if (!carried_.empty()) return std::string_view(carried_).substr(0, most);
  return std::string_view(buf_).substr(head_, most);
}

void HeldOutput::pop(std::size_t n) {
  if (!carried_.empty()) {
    const std::size_t c = n < carried_.size() ? n : carried_.size();
    carried_.erase(0, c);
    n -= c;
  }
  if (n > held_bytes()) n = held_bytes();
  head_ += n;
  base_ += n;
  while (!pairs_.empty() && pairs_.front() < base_) pairs_.pop_front();
  while (!sgrs_.empty() && sgrs_.front().first < base_) sgrs_.pop_front();
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
    // All of it has gone: what comes next is read from where the scan is.
    unplain_ = kNone;
  } else if (head_ >= (64u << 10) && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

}  // namespace tarnel::pty
