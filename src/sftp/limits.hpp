#pragma once
// Time limits of SSH connections and SFTP sessions, and the bounds on what a
// server may make them hold.
//
// The defaults are the program's real limits. Tests shorten them through
// set_limits() so that a silent server costs them milliseconds instead of
// seconds; the texts shown to the user keep their wording whatever the limits
// are.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tarnel::sftp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Millis = std::chrono::milliseconds;

struct Limits {
  Millis connect{15000};    // name resolution, TCP, handshake and server key check
  Millis auth_step{20000};  // each authentication step
  Millis sftp_open{20000};  // channel, subsystem, SFTP start and start folder
  Millis request{10000};    // each SFTP request of a session
  Millis probe{5000};       // the liveness probe
  Millis keepalive{30000};  // keepalive interval of SSH connections
  // What a path must carry in one round trip, beside the writer's own queue,
  // before a long upload opens a second channel (tests lower it so that the
  // second channel opens whatever the machine's load).
  std::size_t lane_carried{1u << 20};
  // What must be left of a download before its second half is read on an
  // SSH connection of its own (tests lower it).
  std::uint64_t download_split{64u << 20};

  // Bounds on what a server may send, whatever it sends (tests lower them).
  std::size_t max_handle{256};          // bytes of a handle; longer is a protocol error
  std::size_t max_entries{2000000};     // entries of one listing
  // Bytes one listing holds: its names and the record of each entry.
  std::size_t max_listing_bytes{std::size_t{192} << 20};
  std::size_t max_depth{256};           // folder levels below the root of a walk
};

// The limits in force.
Limits limits();
void set_limits(const Limits& l);

inline Deadline after(Millis d) { return Clock::now() + d; }

}  // namespace tarnel::sftp
