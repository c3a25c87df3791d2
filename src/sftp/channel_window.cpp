#include "sftp/channel_window.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tarnel::sftp::channel_window {

namespace {

// The window libssh 0.10 grows a channel's to (WINDOWBASE), and the one it
// opens a session channel with (CHANNEL_INITIAL_WINDOW).
constexpr std::uint32_t kBase = 1280000;
constexpr std::uint32_t kInitial = 64000;
// What the library is shown beyond the peer's room: it grows a window only
// below half of kBase, with or without what its buffer holds.
constexpr std::uint32_t kShownAbove = kBase;

static_assert(kMostGrant <= kBase / 2 && kReadRoom == kBase + 1);

// The first members of libssh 0.10's channel structure.
struct ChannelHead {
  ssh_session session;
  std::uint32_t local_channel;
  std::uint32_t local_window;
};

std::uint32_t shown(ssh_channel ch) {
  std::uint32_t w;
  std::memcpy(&w, reinterpret_cast<const char*>(ch) + offsetof(ChannelHead, local_window), sizeof w);
  return w;
}

void show(ssh_channel ch, std::uint32_t w) {
  std::memcpy(reinterpret_cast<char*>(ch) + offsetof(ChannelHead, local_window), &w, sizeof w);
}

bool known_library() {
  static const bool known = ssh_version(SSH_VERSION_INT(0, 10, 0)) && !ssh_version(SSH_VERSION_INT(0, 11, 0));
  return known;
}

}  // namespace

bool take_over(ssh_channel ch) {
  if (!ch || !known_library()) return false;
  ssh_session head;
  std::memcpy(&head, ch, sizeof head);
  if (head != ssh_channel_get_session(ch) || shown(ch) != kInitial) return false;
  show(ch, kInitial + kShownAbove);
  return true;
}

std::size_t peer_room(ssh_channel ch) {
  const auto w = shown(ch);
  return w > kShownAbove ? w - kShownAbove : 0;
}

int grant(ssh_channel ch, std::size_t more, char* dest, std::size_t capacity) {
  // Nothing else runs on the channel between this and the read: its buffer
  // holds exactly this much when the read looks.
  const int buffered = ssh_channel_poll(ch, 0);
  if (buffered < 0 || static_cast<std::size_t>(buffered) + kReadRoom > capacity) return 0;
  if (more > kMostGrant) more = kMostGrant;
  const std::size_t room = peer_room(ch);
  // A read of more than the buffer and the window hold grows the window to
  // kBase with one adjustment of the difference: shown kBase less `more`,
  // the adjustment is `more`. Packets taken in during the read lower it from
  // kBase, and the read's own rule grows nothing above half of kBase.
  show(ch, kBase - static_cast<std::uint32_t>(more));
  const auto count = static_cast<std::uint32_t>(buffered) + kBase - static_cast<std::uint32_t>(more) + 1;
  const int n = ssh_channel_read_timeout(ch, dest, count, 0, 0);
  const std::uint32_t after = shown(ch);
  // Left at kBase less `more` when the adjustment could not be sent.
  const std::size_t came = kBase - std::min(after, kBase);
  const std::size_t now = room + more > came ? room + more - came : 0;
  show(ch, static_cast<std::uint32_t>(now) + kShownAbove);
  return n;
}

}  // namespace tarnel::sftp::channel_window
