#include "sftp/remote_api.hpp"

#include "fs/text.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::sftp {

namespace {
using LinkRef = const std::shared_ptr<SftpLink>&;
}

std::string sftp_fetch_bytes(App& app, Sftps& s, std::uint32_t conn, const std::string& path) {
  return with_sftp_session(app, s, conn, [&](LinkRef l) { return read_all(*l->sftp, path, fs::kPreviewLimit); });
}

Json sftp_file_info(App& app, Sftps& s, std::uint32_t conn, const std::string& path) {
  return with_sftp_session(app, s, conn, [&](LinkRef l) { return file_info(*l->sftp, path); });
}

std::shared_ptr<SshChannel> open_session_channel(App& app, Sftps& s, std::uint32_t conn,
                                                 std::shared_ptr<ChannelSink> sink) {
  return with_sftp_session(app, s, conn,
                           [&](LinkRef l) { return l->ssh->open_channel(sink, after(limits().request)); });
}

std::shared_ptr<SshChannel> open_shell(App& app, Sftps& s, std::uint32_t conn, std::shared_ptr<ChannelSink> sink,
                                       const std::string& term, int cols, int rows) {
  return with_sftp_session(app, s, conn, [&](LinkRef l) {
    auto ch = l->ssh->open_channel(sink, after(limits().request));
    ch->request_pty(term, cols, rows, after(limits().request));
    ch->request_shell(after(limits().request));
    return ch;
  });
}

}  // namespace tarnel::sftp
