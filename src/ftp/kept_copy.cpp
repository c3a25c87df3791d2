/*
 * Sets aside the old content of a remote file before it is written in place, and can send it back.
 * take streams RETR into a local fs::KeptCopy in 256 KiB pieces, asking the cancel between pieces,
 * and marks the object taken so later runs skip the copy. put_back streams it back with STOR and
 * drops it; keep leaves the local copy and answers a text naming its path. After a failed data
 * transfer, close_after_failure reads the closing reply unless the connection is broken.
 */
#include "ftp/kept_copy.hpp"

#include <exception>
#include <memory>
#include <vector>

#include "fs/staged_file.hpp"
#include "ftp/file_ops.hpp"
#include "lib/command.hpp"

namespace tarnel::ftp {

namespace {

constexpr const char* kNoOldCopyText =
    "L'ancien contenu n'a pas pu être mis de côté avant d'écrire le fichier sur place : ";
constexpr std::size_t kOldContentPiece = 256 * 1024;

// The closing reply of a transfer whose data went wrong: the server answers
// as it likes (226, 426…); only a broken connection counts.
void close_after_failure(Connection& c) {
  if (c.broken()) return;
  try {
    c.complete_transfer();
  } catch (const std::exception&) {
  }
}

}  // namespace

void KeptCopy::take(Connection& c, const std::string& remote, bool exists, const std::function<bool()>& stopped,
                      const std::string& stop_text) {
  // A run after a reconnection keeps the first copy instead of copying a file that may already
  // hold new bytes.
  if (taken_) return;
  if (stopped && stopped()) throw CommandError(stop_text);
  auto copy = std::make_unique<fs::KeptCopy>(ftp_split_path(remote).second);
  std::unique_ptr<DataStream> data;
  bool accepted = false;
  try {
    data = c.open_data("RETR " + remote, &accepted);
  } catch (const ClientError& e) {
    // A broken connection, or a RETR the server had accepted, is a failure rather than a refusal,
    // so its error goes on.
    if (c.broken() || accepted) throw;
    // Refused: no file there, or one this login may not read.
    if (exists) throw CommandError(kNoOldCopyText + std::string(e.what()));
    // Taken without a copy: has_copy() stays false and there is nothing to put back.
    taken_ = true;
    return;
  }
  try {
    std::vector<char> buf(kOldContentPiece);
    for (;;) {
      if (stopped && stopped()) throw CommandError(stop_text);
      const std::size_t n = data->read(buf.data(), buf.size());
      if (n == 0) break;
      copy->write(std::string_view(buf.data(), n));
    }
    copy->flush();
  } catch (const ClientError&) {
    data.reset();
    close_after_failure(c);
    throw;
  } catch (const std::exception& e) {
    data.reset();
    close_after_failure(c);
    // A read failure that comes with the cancel reports the cancel's text.
    if (stopped && stopped()) throw CommandError(stop_text);
    throw CommandError(kNoOldCopyText + std::string(e.what()));
  }
  data.reset();
  c.complete_transfer();
  // copy_ is set only after the closing reply, so a partial copy never counts as taken.
  copy_ = std::move(copy);
  taken_ = true;
}

void KeptCopy::put_back(Connection& c, const std::string& remote) {
  auto data = c.open_data("STOR " + remote);
  try {
    std::vector<char> buf(kOldContentPiece);
    for (std::uint64_t at = 0;;) {
      const std::size_t n = copy_->read_at(at, buf.data(), buf.size());
      if (n == 0) break;
      data->write(std::string_view(buf.data(), n));
      at += n;
    }
    data->finish_upload();
  } catch (...) {
    data.reset();
    close_after_failure(c);
    throw;
  }
  data.reset();
  c.complete_transfer();
  drop();
}

void KeptCopy::drop() {
  if (copy_) copy_->drop();
  copy_.reset();
  touched_ = false;
}

std::string KeptCopy::keep(const std::string& cause, const std::string& error) {
  // Needs a copy: call it only when has_copy() is true.
  const std::string path = copy_->keep();
  copy_.reset();
  touched_ = false;
  return fs::old_content_kept_text(cause, error, path);
}

}  // namespace tarnel::ftp
