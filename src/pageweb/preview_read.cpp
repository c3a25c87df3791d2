#include "pageweb/preview_read.hpp"

#include "fs/local.hpp"
#include "fs/paths.hpp"
#include "fs/posix.hpp"
#include "fs/text.hpp"
#include "lib/app.hpp"
#include "lib/command.hpp"
#include "sftp/sftp_client.hpp"
#include "sftp/sftps.hpp"

namespace tarnel::pageweb {
namespace {

void check_regular(const sftp::Attrs& a, std::uint64_t limit, const char* too_big) {
  if (a.is_dir()) throw CommandError("Dossier : lecture refusée.");
  if (!a.is_regular()) throw CommandError(fs::kSpecialFileText);
  if (a.size && *a.size > limit) throw CommandError(too_big);
}

}  // namespace

std::string sftp_read_inside(sftp::SftpClient& c, const std::string& root, const std::string& path,
                             std::uint64_t limit, const char* too_big) {
  // The server resolves links in both paths; only what lands inside the root
  // is looked at, and a pipe or device is refused before it is opened (the
  // server would wait on it).
  auto real_root = c.realpath(root);
  auto real = c.realpath(path);
  if (!fs::is_inside(real_root, real)) throw CommandError(fs::kOutsideRootText);
  check_regular(c.stat(real), limit, too_big);
  auto h = c.open(real, sftp::FXF_READ);
  std::string out;
  try {
    check_regular(c.fstat(h), limit, too_big);
    c.read_stream(h, 0, limit + 1, [&](const char* p, std::size_t n) {
      out.append(p, n);
      return true;
    });
  } catch (...) {
    c.close_nowait(h);
    throw;
  }
  c.close(h);
  if (out.size() > limit) throw CommandError(too_big);
  return out;
}

std::string preview_read(App& app, const Emplacement& where, const std::string& root, const std::string& path) {
  switch (where.kind) {
    case Emplacement::Kind::Local:
      return fs::read_local_inside(root, path, fs::kPreviewLimit, fs::kPreviewTooBigText);
    case Emplacement::Kind::Sftp:
      return sftp::with_sftp_session(app, app.state<Sftps>(), where.conn,
                                     [&](const std::shared_ptr<sftp::SftpLink>& l) {
                                       return sftp_read_inside(*l->sftp, root, path, fs::kPreviewLimit,
                                                               fs::kPreviewTooBigText);
                                     });
    case Emplacement::Kind::Ftp:
      break;
  }
  // No FTP connection can be open in this build.
  throw CommandError(sftp::kClosedText);
}

}  // namespace tarnel::pageweb
