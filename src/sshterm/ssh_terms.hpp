#pragma once
// The terminals on servers by id.
//
// A remote terminal is a shell on a session channel of the SSH connection that
// carries a client's SFTP session. What the server sends arrives on that
// connection's I/O thread, where the terminal's output turns it into
// "ssh-data" and, once the channel is gone, one "ssh-exit". Writes, window
// changes and the close are queued for the same thread and never wait on the
// network, so a stalled link holds up no other terminal.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "pty/output_flow.hpp"
#include "sftp/ssh_connection.hpp"

namespace tarnel {

class App;

namespace sshterm {

// The read half of a terminal's channel. Output that arrives before the
// terminal has its id is kept and sent, in order, once it has one. It is
// read at the page's pace (see pty/output_flow.hpp): while too much waits
// unacknowledged, the channel's window closes and the server waits. The
// window is the core's (window_budget, sftp/channel_window.hpp): what the
// terminal lets in beyond what the page has acknowledged stays within
// pty::kLetInMost.
class Output : public sftp::ChannelSink {
 public:
  explicit Output(App& app) : app_(app) {}
  void on_data(const char* data, std::size_t len, bool is_stderr) override;
  void on_closed(const std::string& reason) override;
  std::size_t accepts() override;
  std::size_t window_budget() override;

  // The page's emulator has taken `n` more bytes; true when the channel
  // must be served again (`SshChannel::resume`).
  bool acknowledge(std::size_t n) { return flow_.acknowledged(n); }

  // Gives the terminal its id; sends what was kept.
  void start(std::uint32_t id);
  // The reason the channel closed, when it has.
  std::optional<std::string> closed() const;

 private:
  void send_data(std::string_view bytes);
  void send_exit();

  App& app_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> id_;
  std::vector<std::string> early_;
  std::optional<std::string> closed_;
  pty::OutputFlow flow_;
};

// One terminal: the channel's write half and its output.
struct SshTerm {
  std::shared_ptr<sftp::SshChannel> channel;
  std::shared_ptr<Output> output;
};

// The line that enters `dir` on the server and starts the user's login shell,
// or nothing for an absent or empty folder.
std::optional<std::string> shell_cd_line(const std::optional<std::string>& dir);

}  // namespace sshterm

class SshTerms {
 public:
  std::mutex mutex;  // guards `terms`
  std::unordered_map<std::uint32_t, std::shared_ptr<sshterm::SshTerm>> terms;
  std::atomic<std::uint32_t> next_id{0};
};

}  // namespace tarnel
