// The bytes of an SFTP upload sent into its remote file: in steps, with as
// many writes in flight as the connection's budget allows, over a second
// channel on a slow path.
#include "sftp/upload_parts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <thread>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "sftp/folder_sweep.hpp"
#include "sftp/kept_copy.hpp"
#include "sftp/other_names.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel::sftp {

namespace {

using Pending = std::shared_ptr<SftpClient::Pending>;

// A second SFTP channel for a long upload on a slow path. The server gives
// each channel a window of its own (OpenSSH: 2 MiB) and never has more than
// that in flight on it, which caps one channel at a window per round trip;
// two channels carry twice as much. The channel and its handle on the file
// are opened on a thread of their own while the upload goes on; when they
// cannot be opened the upload goes on with one channel.
class SecondLane {
 public:
  // Worth it: the path carries at least limits().lane_carried during one
  // round trip beside the writer's own queue, or the writes already wait for
  // room in the server's window on the first channel; and this much of the
  // file is left.
  static constexpr std::uint64_t kLeft = 8u << 20;

  void open(const std::shared_ptr<SshConnection>& conn, const std::string& remote) {
    tried_ = true;
    auto st = state_;
    std::thread([st, conn, remote] {
      std::shared_ptr<SftpClient> client;
      std::string handle;
      try {
        client = SftpClient::start(conn, after(limits().sftp_open));
        handle = client->open(remote, FXF_WRITE);
      } catch (const std::exception&) {
        client.reset();
      }
      std::lock_guard lock(st->m);
      st->client = std::move(client);
      st->handle = std::move(handle);
    }).detach();
  }
  bool tried() const { return tried_; }
  // The channel and handle once they are open (taken once).
  std::shared_ptr<SftpClient> take(std::string& handle) {
    std::lock_guard lock(state_->m);
    handle = state_->handle;
    return std::move(state_->client);
  }

 private:
  struct State {
    std::mutex m;
    std::shared_ptr<SftpClient> client;
    std::string handle;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool tried_ = false;
};

}  // namespace

Pending send_close(SftpClient& c, const std::string& handle) { return c.send(FXP_CLOSE, path_body(handle)); }

// Sends the source, from where it stands, into the open remote file `h` (at
// `target`) from offset 0, then closes it. `at_start`, run before the first
// write, and `at_end`, once every byte went out, may send requests of their
// own on the handle ahead of the writes or of the CLOSE. On failure the
// handle is closed without waiting.
void send_file(SftpClient& c, UploadSource& source, const std::string& target, const std::string& h,
               TransferControl& control, UploadCount& count, const std::function<void()>& at_start,
               const std::function<void()>& at_end) {
  const std::uint64_t size = source.size();
  SecondLane lane;
  std::shared_ptr<SftpClient> c2;
  std::string h2;
  Pending closing;
  const std::uint64_t waits_before = c.window_waits();
  try {
    if (at_start) at_start();
    FileWriter w(c, h);
    std::optional<FileWriter> w2;
    std::uint64_t pos = 0;
    for (std::uint64_t step = 0;; ++step) {
      check_cancel(control);
      const auto piece = source.next();
      if (piece.empty()) break;
      // Steps alternate between the channels once the second is open.
      FileWriter& to = (w2 && step % 2) ? *w2 : w;
      to.seek(pos);
      to.write(piece.data(), piece.size());
      pos += piece.size();
      count.add(piece.size());
      if (!lane.tried() && size > pos && size - pos >= SecondLane::kLeft &&
          (w.budget() >= InflightBudget::kQueue + limits().lane_carried || c.window_waits() != waits_before)) {
        lane.open(c.connection(), target);
      }
      if (lane.tried() && !c2) {
        c2 = lane.take(h2);
        if (c2) w2.emplace(*c2, h2);
      }
    }
    // On one channel the CLOSE follows the last WRITE at once: the server
    // handles a handle's requests in order, and every WRITE is still
    // acknowledged before the file counts as copied (a server answering out
    // of order refuses a late WRITE, which fails the file).
    if (at_end) at_end();
    if (!c2) closing = send_close(c, h);
    w.finish();
    if (w2) w2->finish();
    if (c2) c2->close(h2);
  } catch (...) {
    if (closing) c.abandon(closing);
    else c.close_nowait(h);
    if (c2) c2->close_nowait(h2);
    throw;
  }
  if (closing) SftpClient::expect_ok(c.wait(closing));
  else c.close(h);
}

}  // namespace tarnel::sftp
