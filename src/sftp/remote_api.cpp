#include "sftp/remote_api.hpp"

#include "fs/staged_file.hpp"
#include "fs/text.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"

namespace tarnel::sftp {

namespace {
using LinkRef = const std::shared_ptr<SftpLink>&;
}

std::string sftp_fetch_bytes(App& app, Sftps& s, std::uint32_t conn, const std::string& path) {
  return with_sftp_session(app, s, conn, [&](LinkRef l) { return read_all(*l->sftp, path, fs::kPreviewLimit); });
}

std::uint64_t sftp_save(App& app, Sftps& s, std::uint32_t conn, const std::string& path, const std::string& bytes,
                        std::optional<std::uint64_t> expected, std::string* note) {
  auto entry = find_connection(s, conn);
  StagedUploads chain;
  chain.folders_ = entry->saves;
  chain.wait_sweeps_ = false;
  // The clean-ups of the connection's folders wait while it runs.
  UploadFolders::Saving saving(*entry->saves);
  SaveRun run(chain);
  std::uint64_t mtime = 0;
  try {
    mtime = with_sftp_session(app, s, conn,
                              [&](LinkRef l) { return write_file(*l->sftp, path, bytes, expected, run, entry->stamps); });
  } catch (const std::exception& e) {
    std::string text = e.what();
    try {
      sftp_finish_uploads(app, s, conn, chain);
    } catch (const std::exception& left) {
      // The old and the new content both under other names: that is told.
      if (chain.kept_) throw CommandError(left.what());
    }
    if (chain.restored_) text = *chain.restored_;
    if (chain.partial_ && text != chain.partial_->text) {
      // The text that names the copy of the old bytes stands.
      text = fs::tells_old_content_kept(chain.partial_->text) ? chain.partial_->text
                                                               : fs::partial_in_place_text(text, chain.partial_->written);
    }
    throw CommandError(text);
  }
  try {
    // Temporary files that a dropped run could not remove go now.
    sftp_finish_uploads(app, s, conn, chain);
  } catch (const std::exception&) {
    // The next copy or save into that folder removes them a day later.
  }
  if (note) {
    note->clear();
    for (const auto& n : chain.notes_) *note += (note->empty() ? "" : " ") + n;
  }
  return mtime;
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
