#include "apercu/local_copy.hpp"

#include <system_error>

#include "fs/paths.hpp"
#include "fs/staged_file.hpp"
#include "ftp/file_ops.hpp"
#include "ftp/ftps.hpp"
#include "ftp/listing.hpp"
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

// The permission bits the server lists for the file, given to a new copy
// (less the umask); none when it lists none.
std::optional<mode_t> listed_mode(FtpSession& s, const std::string& path) {
  try {
    std::lock_guard lock(s.mutex);
    auto e = ftp::with_ftp_connection_once(s, [&](ftp::Connection& c) { return ftp::ftp_list_one(c, path); });
    if (e && e->mode) return static_cast<mode_t>(*e->mode & 0777u);
  } catch (const std::exception&) {
    // The copy is made with the usual bits.
  }
  return std::nullopt;
}

void make_parent(const std::filesystem::path& copy) {
  std::error_code ec;
  std::filesystem::create_directories(copy.parent_path(), ec);
  if (ec) throw_os_error(ec.value());
}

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
  // An earlier copy stays whole until the new one is; a new one is as
  // private as its source from the start.
  fs::StagedFile file(copy, {.create_mode = listed_mode(*session, path)});
  try {
    ftp::ftp_fetch_into(
        *session, path, [&] { file.restart(); }, [&](std::string_view piece) { file.write(piece); });
  } catch (...) {
    file.abandon();
    throw;
  }
  file.commit();
  return copy;
}

}  // namespace tarnel
