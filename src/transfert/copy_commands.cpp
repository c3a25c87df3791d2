// The copy commands around the transfers: local copies, fetching remote items
// for a drag out of the window, and the drag image.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fs/posix.hpp"
#include "fs/staged_file.hpp"
#include "lib/clock.hpp"
#include "lib/commands.hpp"
#include "lib/os_error.hpp"
#include "transfert/drag_icon.hpp"
#include "transfert/plan.hpp"
#include "transfert/worker.hpp"

namespace tarnel {

namespace stdfs = std::filesystem;

namespace {

std::string trim_slashes(std::string p) {
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// The parts of a path, without the empty ones a doubled or trailing "/"
// makes.
std::vector<std::string> parts_of(const stdfs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    if (!part.empty()) out.push_back(part.string());
  }
  return out;
}

// Refuses, before anything is copied, a folder copied into itself and an
// item copied onto the folder that already holds it.
void check_local_copy(const std::vector<Source>& sources, const std::string& target) {
  for (const auto& s : sources) {
    const std::string trimmed = trim_slashes(s.path);
    const std::string name = base_name(trimmed);
    if (trimmed == target || target.rfind(trimmed + "/", 0) == 0) {
      throw CommandError("« " + name + " » ne peut pas être copié dans lui-même.");
    }
    if (parts_of(stdfs::path(target) / name) == parts_of(stdfs::path(trimmed))) {
      throw CommandError("« " + name + " » est déjà dans ce dossier.");
    }
  }
}

// One file over the destination: the bytes go through a temporary file (or
// the destination itself, written in place), so that a failure leaves what
// was there. A new file takes the source's permission bits; a file replaced
// keeps its own, with its owner, attributes and links. Throws the system's
// text.
void copy_local_file(const std::string& source, const std::string& destination) {
  fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat from {};
  if (!in || ::fstat(in.get(), &from) != 0) throw_os_error(errno);
  if (!S_ISREG(from.st_mode)) throw_os_error(ENOTSUP);
  struct stat to {};
  // The destination is the source itself (a second name of it, or a link
  // to it): its bytes are already there.
  if (::stat(destination.c_str(), &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino) return;
  fs::StagedFile staged(destination, {.new_mode = from.st_mode & 07777});
  try {
    fs::copy_file_bytes(in.get(), staged.fd());
  } catch (...) {
    staged.abandon();
    throw;
  }
  staged.commit();
}

// Folders merge with existing ones; files replace files of the same name.
void copy_local_job(const std::vector<Source>& sources, const std::string& target) {
  for (const auto& item : transfer_plan_local(sources, target)) {
    std::error_code ec;
    if (item.is_dir) {
      stdfs::create_directories(item.destination, ec);
      if (ec) throw CommandError(os_error_text(ec.value()));
    } else {
      try {
        copy_local_file(item.source, item.destination);
      } catch (const CommandError& e) {
        throw CommandError(item.source + " : " + e.what());
      }
    }
  }
}

// Downloads the sources into a new folder under "glisser" and answers the
// local path of each source, in order. Nothing is announced and nothing can
// cancel it.
Json fetch_for_drag(App& app, const std::string& protocol, std::uint32_t conn, const std::vector<Source>& sources,
                    const std::string& label) {
  const stdfs::path folder = new_fetch_folder(static_cast<std::uint64_t>(std::max<std::int64_t>(0, unix_time_ms())));
  const std::string target = folder.string();
  TransferControl control;
  SharedTransfer record;
  record.record.label = label;
  record.record.target = target;
  if (auto failure = transfer_worker(app, protocol, conn, false, sources, target, record, control)) {
    throw CommandError(*failure);
  }
  Json paths = Json::array();
  for (const auto& s : sources) paths.push_back((folder / base_name(s.path)).string());
  return paths;
}

}  // namespace

void register_copy_commands(CommandTable& t) {
  const auto app = Param::shell("app");

  t.add({"copy_local", {Param::page("sources", "[Source]"), Param::page("target", "s")}, Shape::AsyncPool,
         [](Call& c) -> Result {
           const auto sources = sources_from_json(c.args.raw(0));
           const std::string target = c.args.text(1);
           check_local_copy(sources, target);
           copy_local_job(sources, target);
           return Json(nullptr);
         }});

  t.add({"transfer_fetch",
         {Param::page("protocol", "s"), Param::page("conn", "u32"), Param::page("sources", "[Source]"),
          Param::page("label", "s"), app},
         Shape::Async, [](Call& c) -> Result {
           return fetch_for_drag(c.app, c.args.text(0), static_cast<std::uint32_t>(c.args.uint(1)),
                                 sources_from_json(c.args.raw(2)), c.args.text(3));
         }});

  t.add({"drag_icon", {app}, Shape::Sync, [](Call&) -> Result { return Json(drag_icon_path().string()); }});
}

}  // namespace tarnel
