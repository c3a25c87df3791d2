#pragma once
// The pace of a terminal's output: what was sent to the page and what the
// page's emulator has taken.
//
// A terminal's reader (the pty's reader thread, or a remote terminal's
// channel on its connection's thread) sends output at once while less than
// kOutputHigh bytes wait unacknowledged, and stops reading once that many
// do: the pseudo-terminal's buffer then fills and its program waits, or the
// SSH channel's window closes and the server waits. The page acknowledges
// what its emulator has parsed (`pty_ack`, `ssh_term_ack`); the reader goes
// on once no more than kOutputLow bytes wait. So whatever lies between a
// terminal and the emulator (the main thread's queue, the window's event
// batches, the web process's scripts, the emulator's own write buffer) holds
// at most about kOutputHigh bytes of each terminal.
//
// The bound is what the emulator parses in a fraction of a second (some
// MiB/s on the shortest lines, `yes`, visible or hidden, whatever the user
// does elsewhere in the page), so that output stops reaching the screen soon
// after a Ctrl+C. The reader goes on once a quarter of it has been taken:
// what is on its way between the two (events one way, acknowledgements the
// other, some tens of milliseconds) must not leave the emulator waiting with
// nothing to parse when it goes at full speed.
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace tarnel::pty {

inline constexpr std::size_t kOutputHigh = 256u << 10;
inline constexpr std::size_t kOutputLow = kOutputHigh / 4 * 3;

// What a remote terminal lets in beyond what the page has acknowledged: the
// events on their way, what waits on the connection's side, and the room
// the server is given to send more (the channel's window, chosen by the
// core: see sftp/channel_window.hpp). After a Ctrl+C, what still reaches
// the page is this and the little the server itself holds (its channel
// buffer, its terminal's being flushed by the interrupt): under 512 KiB.
inline constexpr std::size_t kLetInMost = 384u << 10;

class OutputFlow {
 public:
  // Counts `n` bytes sent; false once the reader must wait for
  // acknowledgements.
  bool sent(std::size_t n) {
    std::lock_guard lock(mutex_);
    sent_total_ += n;
    unacked_ += n;
    if (unacked_ >= kOutputHigh) paused_ = true;
    return !paused_;
  }

  // Counts `n` bytes the page has taken (more than was sent counts as all of
  // it); true when this lets a waiting reader go on: the caller wakes it.
  // `keep` (local terminals), when not 0: the page's emulator is plain once
  // it has parsed these bytes, and plain output it has not seen may be
  // dropped as far as `keep` lines after it let go (see held_output.hpp).
  bool acknowledged(std::size_t n, std::size_t keep = 0) {
    std::lock_guard lock(mutex_);
    unacked_ -= n < unacked_ ? n : unacked_;
    plain_at_ = sent_total_ - unacked_;
    keep_ = keep;
    if (!paused_ || unacked_ > kOutputLow) return false;
    paused_ = false;
    return true;
  }

  // How many bytes may be sent now: 0 while the reader waits.
  std::size_t room() const {
    std::lock_guard lock(mutex_);
    return paused_ ? 0 : kOutputHigh - unacked_;
  }

  // Bytes sent and not yet acknowledged.
  std::size_t unacked() const {
    std::lock_guard lock(mutex_);
    return unacked_;
  }

  bool paused() const {
    std::lock_guard lock(mutex_);
    return paused_;
  }

  // The lines to keep when the output sent so far is plain from stream
  // position `from` on (the end of the last byte sent that is not plain
  // output) and the page last told that its emulator was plain at or after
  // it; else 0: nothing may be dropped.
  std::size_t plain_keep(std::uint64_t from) const {
    std::lock_guard lock(mutex_);
    return from <= plain_at_ ? keep_ : 0;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t sent_total_ = 0;
  std::uint64_t plain_at_ = 0;
  std::size_t keep_ = 0;
  std::size_t unacked_ = 0;
  bool paused_ = false;
};

}  // namespace tarnel::pty
