#pragma once
// One SSH connection and the thread that drives it.
//
// Each connection owns a libssh session in non-blocking mode and one I/O
// thread, the only thread that ever calls libssh for that session and its
// channels. Every other thread hands work to it (a step that the thread
// repeats until it is done) and waits for the answer with a deadline, so a long
// transfer on one channel never holds up a probe, a terminal or a keepalive on
// another. Incoming channel data is handed to each channel's sink on the I/O
// thread.
#include <libssh/libssh.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "sftp/limits.hpp"

namespace tarnel::sftp {

// A failure of the SSH client, with its own text.
struct SshError : std::runtime_error {
  explicit SshError(const std::string& text) : std::runtime_error(text) {}
};

// A connection attempt that failed: either its time ran out, or it failed with
// the SSH client's text.
struct ConnectFailure : std::runtime_error {
  ConnectFailure(bool timeout, const std::string& text)
      : std::runtime_error(text), timed_out(timeout) {}
  bool timed_out;
};

// Receives what a channel brings in. Every method is called on the
// connection's I/O thread and must not block.
class ChannelSink {
 public:
  virtual ~ChannelSink() = default;
  virtual void on_data(const char* data, std::size_t len, bool is_stderr) = 0;
  // The most the sink takes in one on_data now (SIZE_MAX: anything, as it
  // comes). A sink that answers less takes data at its own pace: while it
  // takes nothing, what comes stays with the channel, whose receive window
  // closes, and the peer stops sending; the channel is not given up while
  // it holds data for it, even once the peer has closed it.
  // `SshChannel::resume` serves the channel again.
  virtual std::size_t accepts() { return SIZE_MAX; }
  // For a sink that takes data at its own pace: the most the channel may let
  // in beyond what the sink still has to take, counting what the peer may
  // still send and what waits for the sink on this side (see
  // channel_window.hpp). SIZE_MAX: the SSH library's own window.
  virtual std::size_t window_budget() { return SIZE_MAX; }
  // The peer will send no more data (may be followed by more of nothing).
  virtual void on_eof() {}
  // Exit status sent by the peer (exec and shell channels).
  virtual void on_exit_status(int) {}
  // The channel is gone: closed by the peer, by us, or with the connection.
  // Called exactly once, after the last on_data.
  virtual void on_closed(const std::string& reason) = 0;
};

struct ConnectOptions {
  std::string host;
  std::uint16_t port = 22;
  std::string user;
  // Host key algorithms to offer, in order of preference.
  std::string host_key_algorithms;
  // Agent socket for agent authentication (empty: none).
  std::string agent_socket;
};

class SshChannel;

class SshConnection : public std::enable_shared_from_this<SshConnection> {
 public:
  enum class Wait { Done, Timeout, Closed };

  // Resolves the host, opens the TCP connection and runs the SSH handshake,
  // all before `deadline`. Throws ConnectFailure.
  static std::shared_ptr<SshConnection> open(const ConnectOptions& opts, Deadline deadline);

  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;

  // Whether the connection is known to be closed; costs no network traffic.
  bool is_closed() const;
  // Why it closed (empty while open).
  std::string closed_reason() const;

  // Runs `step` on the I/O thread, again after each wake-up, until it returns
  // true. `step` gets the libssh session and may throw SshError, which ends it
  // and is rethrown here. Returns Timeout when the deadline passes first (the
  // step is then never called again) and Closed when the connection closes
  // first.
  Wait run(const std::function<bool(ssh_session)>& step, Deadline deadline,
           std::string* error = nullptr);

  // Opens a session channel whose input goes to `sink`. Throws SshError with
  // the SSH client's text, or "Timeout" when the deadline passes.
  std::shared_ptr<SshChannel> open_channel(std::shared_ptr<ChannelSink> sink, Deadline deadline);

  const std::string& host() const { return opts_.host; }
  std::uint16_t port() const { return opts_.port; }
  const std::string& user() const { return opts_.user; }

  // The server's host key: type name and base64 blob (after the handshake).
  struct HostKey {
    std::string type;
    std::string base64;
  };
  HostKey server_key();

  // Ends the connection now: channels get on_closed, the session is freed
  // and the socket closed. Waits for the I/O thread to end (a few seconds at
  // most) unless called on that thread.
  void disconnect();

  // The I/O thread's state (opaque).
  struct Impl;

 private:
  friend class SshChannel;
  explicit SshConnection(const ConnectOptions& opts);

  // Posts a fire-and-forget action for the I/O thread.
  void post(std::function<void(ssh_session)> action);

  ConnectOptions opts_;
  std::shared_ptr<Impl> impl_;
};

// A session channel on a connection. Thread-safe; the channel is closed when
// the last reference goes. It keeps its connection alive.
class SshChannel {
 public:
  ~SshChannel();

  // Queues bytes for the peer, in order.
  void write(std::string data);
  void send_eof();
  void close();
  // Serves the channel again: its sink takes data once more.
  void resume();

  // Channel requests; each waits for the server's answer until `deadline`.
  // Throw SshError with the SSH client's text, or "Timeout".
  void request_subsystem(const std::string& name, Deadline deadline);
  void request_exec(const std::string& command, Deadline deadline);
  void request_pty(const std::string& term, int cols, int rows, Deadline deadline);
  void request_shell(Deadline deadline);
  void request_env(const std::string& name, const std::string& value, Deadline deadline);
  // Tells the server of a new terminal size; no answer is awaited.
  void change_pty_size(int cols, int rows);

  const std::shared_ptr<SshConnection>& connection() const { return conn_; }

  // How many times bytes queued for the peer had to wait for room in its
  // window: the channel carried all the peer would take during a round trip.
  std::uint64_t window_waits() const { return window_waits_->load(); }

 private:
  friend class SshConnection;
  SshChannel(std::shared_ptr<SshConnection> conn, std::uint64_t id,
             std::shared_ptr<std::atomic<std::uint64_t>> window_waits)
      : conn_(std::move(conn)), id_(id), window_waits_(std::move(window_waits)) {}
  void request(const std::function<int(ssh_channel)>& call, Deadline deadline);

  std::shared_ptr<SshConnection> conn_;
  std::uint64_t id_;
  std::atomic<bool> closed_{false};
  // Counted on the connection's I/O thread.
  std::shared_ptr<std::atomic<std::uint64_t>> window_waits_;
};

// The libssh library is initialised once per process.
void ensure_ssh_init();

}  // namespace tarnel::sftp
