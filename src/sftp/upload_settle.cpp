// What an SFTP upload leaves to settle: the rename of a transfer's file
// answered while the next one goes out, and at the end of the transfer the
// replacements a dropped connection left in doubt, finished or undone on a
// live connection, and old bytes that no run could put back.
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

using UploadLink = const std::shared_ptr<SftpLink>&;

}  // namespace

// A refusal by the server (a status), as opposed to a connection that failed.
bool refused(const std::exception& e) {
  const auto* s = dynamic_cast<const SftpError*>(&e);
  return s && s->status >= 0;
}

bool lexists(SftpClient& c, const std::string& path) { return exists(c, path, false); }

// Removes a file of ours, a refusal ignored.
void remove_quietly(SftpClient& c, const std::string& path) {
  try {
    c.remove(path);
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
  }
}

// Removes a temporary file of an upload that failed; one that cannot be
// removed on this connection (it dropped) is left to the end of the transfer.
void remove_staged(SftpClient& c, const std::string& temp, StagedUploads& uploads) {
  try {
    SftpClient::expect_ok(c.wait(c.send(FXP_REMOVE, path_body(temp))));
  } catch (const std::exception& e) {
    if (!refused(e)) uploads.leftovers_.push_back({temp, "", "", ""});
  }
}

// What a replacement that a dropped connection interrupted left, seen on a
// live connection: the new content in place (a set-aside old file then
// goes), or put in place (its temporary file still there, the destination
// gone), or not (the old file, when it was set aside, goes back). `text`
// receives the error of a replacement that cannot be made.
Settled settle(SftpClient& c, const StagedUploads::Leftover& left, const std::string& why, std::string& text) {
  const bool temp = lexists(c, left.temp);
  const bool aside = !left.aside.empty() && lexists(c, left.aside);
  const bool dest = lexists(c, left.destination);
  if (!temp) {
    if (dest) {
      if (aside) remove_quietly(c, left.aside);
      return Settled::InPlace;
    }
    if (aside) {
      try {
        c.rename(left.aside, left.destination);
      } catch (const SftpError& e) {
        if (e.status < 0) throw;
      }
    }
    return Settled::NotMade;
  }
  if (dest) {
    if (aside) {
      text = fs::both_set_aside_text(left.aside, left.temp, why);
      return Settled::Kept;
    }
    remove_quietly(c, left.temp);
    return Settled::NotMade;
  }
  try {
    c.rename(left.temp, left.destination);
  } catch (const SftpError& e) {
    if (e.status < 0) throw;
    if (!aside) {
      remove_quietly(c, left.temp);
      text = e.what();
      return Settled::NotMade;
    }
    try {
      c.rename(left.aside, left.destination);
    } catch (const SftpError& back) {
      if (back.status < 0) throw;
      text = fs::both_set_aside_text(left.aside, left.temp, e.what());
      return Settled::Kept;
    }
    remove_quietly(c, left.temp);
    text = fs::old_file_kept_text(e.what());
    return Settled::NotMade;
  }
  if (aside) remove_quietly(c, left.aside);
  return Settled::InPlace;
}

void StagedUploads::collect() {
  if (failure_) throw CommandError(*failure_);
  if (!client_) return;
  auto client = std::move(client_);
  auto rename = std::move(rename_);
  try {
    SftpClient::expect_ok(client->wait(rename));
    renames_known_ = true;
  } catch (const std::exception& e) {
    failure_ = e.what();
    if (refused(e)) {
      remove_staged(*client, temp_, *this);
    } else {
      // Whether the rename was made is not known: the end of the transfer
      // looks on a live connection.
      in_doubt_ = true;
      leftovers_.push_back({temp_, destination_, "", asked_});
    }
    throw CommandError(*failure_);
  }
}

void sftp_finish_uploads(App& app, Sftps& s, std::uint32_t conn, StagedUploads& staged) {
  try {
    staged.collect();
  } catch (const std::exception&) {
  }
  if (staged.kept_copy_) {
    // A file written in place that no run could give its old bytes back
    // (the connection dropped): they go back now, on a live connection.
    auto copy = *staged.kept_copy_;
    try {
      with_sftp_session(app, s, conn, [&](UploadLink l) {
        copy.bytes->put_back(*l->sftp, copy.written, copy.atime, copy.mtime);
      });
      staged.kept_copy_.reset();
      if (staged.partial_ && staged.partial_->written == copy.written) {
        staged.restored_ = staged.partial_->cause;
        staged.partial_.reset();
      }
    } catch (const std::exception&) {
      // The copy stays, as the error of the run said.
    }
  }
  bool settled = true;
  for (const auto& left : staged.leftovers_) {
    if (left.destination.empty()) {
      try {
        with_sftp_session(app, s, conn, [&](UploadLink l) {
          if (left.probe_folder) {
            remove_probe_folder(*l->sftp, left.temp);
          } else {
            l->sftp->remove(left.temp);
          }
        });
      } catch (const std::exception&) {
      }
      continue;
    }
    try {
      std::string text;
      auto out = with_sftp_session(app, s, conn, [&](UploadLink l) {
        text.clear();
        return settle(*l->sftp, left, staged.failure_.value_or(""), text);
      });
      if (out == Settled::InPlace) continue;
      settled = false;
      if (!text.empty()) staged.failure_ = text;
      if (out == Settled::Kept) staged.kept_ = true;
    } catch (const std::exception& e) {
      settled = false;
      // Never removed: the old content may be under the aside name and the
      // new one under the temporary name.
      if (!left.aside.empty()) {
        staged.kept_ = true;
        staged.failure_ = fs::both_set_aside_text(left.aside, left.temp, e.what());
      }
    }
  }
  staged.leftovers_.clear();
  if (staged.wait_sweeps_) staged.folders_->wait_sweeps();
  if (staged.in_doubt_ && settled) {
    staged.failure_.reset();
    staged.in_doubt_ = false;
  }
  if (staged.failure_) throw CommandError(*staged.failure_);
}

}  // namespace tarnel::sftp
