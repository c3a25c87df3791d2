#include "apercu/local_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "fs/paths.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "platform/folders.hpp"
#include "sftp/sftps.hpp"
#include "sftp/transfer_steps.hpp"
#include "transfert/plan.hpp"

namespace tarnel {

namespace {

constexpr const char* kBadPathText = "Chemin invalide";

std::filesystem::path copies_folder(const std::filesystem::path& cache, const std::string& label) {
  std::string folder = fs::label_folder_name(label);
  if (folder == "." || folder == "..") folder = "_";
  auto out = cache / "ouverts";
  if (!folder.empty()) out /= folder;
  return out;
}

void make_parent(const std::filesystem::path& copy) {
  std::error_code ec;
  std::filesystem::create_directories(copy.parent_path(), ec);
  if (ec) throw_os_error(ec.value());
}

// The local file of an FTP download, opened (and emptied) only once the
// server has accepted the transfer.
class CopyFile {
 public:
  explicit CopyFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~CopyFile() { close_fd(); }
  CopyFile(const CopyFile&) = delete;
  CopyFile& operator=(const CopyFile&) = delete;

  void open() {
    close_fd();
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw_os_error(errno);
  }
  void write(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno);
      }
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void finish() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) throw_os_error(errno);
  }

 private:
  void close_fd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

std::filesystem::path local_copy_path(const std::filesystem::path& cache, const std::string& label,
                                      const std::string& remote) {
  const auto base = copies_folder(cache, label);
  auto out = base;
  bool named = false;
  std::size_t pos = 0;
  while (pos <= remote.size()) {
    auto next = remote.find('/', pos);
    if (next == std::string::npos) next = remote.size();
    std::string_view part(remote.data() + pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == ".." || part.find('\0') != std::string_view::npos) throw CommandError(kBadPathText);
    out /= std::string(part);
    named = true;
  }
  if (!named) throw CommandError(kBadPathText);
  // Built from checked parts, the copy cannot leave the label's folder; the
  // test stays as the last word on it.
  auto b = base.lexically_normal().string();
  auto o = out.lexically_normal().string();
  if (o.size() <= b.size() || o.compare(0, b.size(), b) != 0 || o[b.size()] != '/') throw CommandError(kBadPathText);
  return out;
}

std::filesystem::path fetch_remote_local(App& app, const Emplacement& where, const std::string& label,
                                         const std::string& path) {
  if (where.kind == Emplacement::Kind::Local) return path;
  const auto copy = local_copy_path(folders::cache_dir(), label, path);
  if (where.kind == Emplacement::Kind::Sftp) {
    auto& sftps = app.state<Sftps>();
    // Looked up before anything is made, so a closed connection leaves no folder.
    sftp::find_connection(sftps, where.conn);
    make_parent(copy);
    TransferControl control;
    sftp::sftp_download(app, sftps, where.conn, path, copy, control);
    return copy;
  }
  auto session = ftp::ftp_session(app.state<Ftps>(), where.conn);
  make_parent(copy);
  CopyFile file(copy);
  ftp::ftp_fetch_into(
      *session, path, [&] { file.open(); }, [&](std::string_view piece) { file.write(piece); });
  file.finish();
  return copy;
}

}  // namespace tarnel
