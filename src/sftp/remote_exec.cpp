/*
 * Runs a command over an exec channel and gathers what it sends into a Collector sink. The
 * channel's callbacks fill that sink while the calling thread blocks in wait() until the channel
 * closes. One mutex guards the two buffers, the status and the closed flag between those callbacks
 * and the waiter. The runner wrappers hand a connection's SSH link to these functions through
 * with_sftp_session.
 */
#include "sftp/remote_exec.hpp"

#include <condition_variable>
#include <mutex>

#include "lib/unicode.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::sftp {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // For example, it's becomes 'it'\''s': the quote ends, an escaped quote follows, and a new
    // quote opens.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += "'";
  return out;
}

namespace {

class Collector : public ChannelSink {
 public:
  void on_data(const char* data, std::size_t len, bool is_stderr) override {
    std::lock_guard lock(m_);
    std::string& to = is_stderr ? err_ : out_;
    // The cap is checked before appending, so one message may push past it; data after that is
    // dropped.
    if (to.size() < kExecOutputCap) to.append(data, len);
  }
  void on_exit_status(int status) override {
    std::lock_guard lock(m_);
    status_ = status;
  }
  void on_closed(const std::string&) override {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_all();
  }
  ExecResult wait() {
    std::unique_lock lock(m_);
    // Blocks with no deadline: it returns only once on_closed has run.
    cv_.wait(lock, [&] { return done_; });
    return {unicode::lossy_utf8(out_), unicode::lossy_utf8(err_), status_};
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string out_;
  std::string err_;
  int status_ = -1;
};

}  // namespace

ExecResult sftp_exec_full(SshConnection& ssh, const std::string& command) {
  auto sink = std::make_shared<Collector>();
  auto channel = ssh.open_channel(sink, after(limits().request));
  channel->request_exec(command, after(limits().request));
  return sink->wait();
}

std::string sftp_exec(SshConnection& ssh, const std::string& command) { return sftp_exec_full(ssh, command).out; }

std::string sftp_remote_command(App& app, Sftps& sftps, std::uint32_t id, const std::string& command) {
  return with_sftp_session(app, sftps, id, [&](const std::shared_ptr<SftpLink>& link) {
    return sftp_exec(*link->ssh, command);
  });
}

ExecResult sftp_remote_command_full(App& app, Sftps& sftps, std::uint32_t id, const std::string& command) {
  return with_sftp_session(app, sftps, id, [&](const std::shared_ptr<SftpLink>& link) {
    return sftp_exec_full(*link->ssh, command);
  });
}

}  // namespace tarnel::sftp
