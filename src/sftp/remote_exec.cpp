#include "sftp/remote_exec.hpp"

#include <condition_variable>
#include <mutex>

#include "lib/unicode.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::sftp {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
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
    if (is_stderr) return;
    std::lock_guard lock(m_);
    if (out_.size() < kExecOutputCap) out_.append(data, len);
  }
  void on_closed(const std::string&) override {
    std::lock_guard lock(m_);
    done_ = true;
    cv_.notify_all();
  }
  std::string wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
    return out_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::string out_;
};

}  // namespace

std::string sftp_exec(SshConnection& ssh, const std::string& command) {
  auto sink = std::make_shared<Collector>();
  auto channel = ssh.open_channel(sink, after(limits().request));
  channel->request_exec(command, after(limits().request));
  auto out = sink->wait();
  return unicode::lossy_utf8(out);
}

std::string sftp_remote_command(App& app, Sftps& sftps, std::uint32_t id, const std::string& command) {
  return with_sftp_session(app, sftps, id, [&](const std::shared_ptr<SftpLink>& link) {
    return sftp_exec(*link->ssh, command);
  });
}

}  // namespace tarnel::sftp
