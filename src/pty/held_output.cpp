#include "pty/held_output.hpp"

#include <cstring>

namespace tarnel::pty {

std::size_t last_unplain(std::string_view bytes) {
  for (std::size_t i = bytes.size(); i-- > 0;) {
    if (!plain_byte(static_cast<unsigned char>(bytes[i]))) return i;
  }
  return std::string_view::npos;
}

void HeldOutput::take(std::string_view bytes) {
  if (bytes.empty()) return;
  const std::uint64_t at = base_ + size();
  buf_.append(bytes);
  if (unplain_ != kNone) return;
  // The pairs of the plain part, up to the first byte that is not plain.
  std::size_t plain_len = bytes.size();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (!plain_byte(static_cast<unsigned char>(bytes[i]))) {
      plain_len = i;
      unplain_ = at + i;
      break;
    }
  }
  const char* p = bytes.data();
  const char* end = p + plain_len;
  if (plain_len > 0 && p[0] == '\n' && after_cr_ && at > base_) pairs_.push_back(at - 1);
  for (const char* lf = p + 1; lf < end; ++lf) {
    lf = static_cast<const char*>(std::memchr(lf, '\n', static_cast<std::size_t>(end - lf)));
    if (!lf) break;
    if (lf[-1] == '\r') pairs_.push_back(at + static_cast<std::uint64_t>(lf - 1 - p));
  }
  after_cr_ = plain_len == bytes.size() && bytes.back() == '\r';
}

std::size_t HeldOutput::drop_scrolled(std::size_t keep) {
  if (keep == 0 || pairs_.size() <= keep) return 0;
  const std::size_t first_kept = pairs_.size() - keep;
  const std::uint64_t to = pairs_[first_kept];
  pairs_.erase(pairs_.begin(), pairs_.begin() + static_cast<std::ptrdiff_t>(first_kept));
  const auto n = static_cast<std::size_t>(to - base_);
  pop(n);
  return n;
}

std::string_view HeldOutput::front(std::size_t most) const {
  return std::string_view(buf_).substr(head_, most);
}

void HeldOutput::pop(std::size_t n) {
  if (n > size()) n = size();
  head_ += n;
  base_ += n;
  while (!pairs_.empty() && pairs_.front() < base_) pairs_.pop_front();
  if (unplain_ != kNone && unplain_ < base_) {
    // What is left is plain again, up to the next byte that is not (found
    // afresh: its pairs were not counted).
    std::string rest = buf_.substr(head_);
    buf_.clear();
    head_ = 0;
    unplain_ = kNone;
    pairs_.clear();
    after_cr_ = false;
    take(rest);
    return;
  }
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= (64u << 10) && head_ * 2 >= buf_.size()) {
    buf_.erase(0, head_);
    head_ = 0;
  }
}

}  // namespace tarnel::pty
