#pragma once
// A channel's receive window chosen by this side.
//
// libssh (0.10, Debian 12's) grows a channel's receive window to 1,280,000
// bytes at every read that leaves it under half that, and whenever data
// comes while the window and the channel's buffer hold less than half: a
// reader that takes output at its own pace still lets the peer send well over
// a megabyte beyond what it has taken. The library has no call that chooses
// the window, so for a channel taken over here the library is shown the
// window plus a constant it never lets the window fall under, and grows
// nothing itself; this side grants the peer the room it chooses, each grant
// one window adjustment, sent by the library's own rule for a read larger
// than the buffer and the window. This relies on the first members of
// libssh 0.10's channel structure, checked when the channel opens; with any
// other version of the library no channel is taken over and the library's
// own window applies.
#include <libssh/libssh.h>

#include <cstddef>

namespace tarnel::sftp::channel_window {

// Takes over the window of a session channel just opened (before any data
// came); false when the library is not one whose channel this side knows.
bool take_over(ssh_channel ch);

// The room the peer has now, of a channel taken over.
std::size_t peer_room(ssh_channel ch);

// Grants the peer `more` bytes of room (at most kMostGrant at once) with one
// window adjustment, sent by a read of the channel's output (not its error
// output) into `dest`, which takes what the buffer holds as any read does.
// `dest` holds `capacity` bytes, at least the buffer's length plus
// kReadRoom. Answers the read's result (bytes read, 0, or SSH_ERROR), or 0
// without a grant when the buffer's length is not known.
int grant(ssh_channel ch, std::size_t more, char* dest, std::size_t capacity);

inline constexpr std::size_t kMostGrant = 640000;
inline constexpr std::size_t kReadRoom = 1280001;

}  // namespace tarnel::sftp::channel_window
