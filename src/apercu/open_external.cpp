/*
 * Serves two commands. open_external makes a local copy of a file from any location through
 * fetch_remote_local, makes its path absolute and hands it to the desktop opener, either with a
 * chosen application entry or with the default one. It answers with the copy's path as fetched.
 * apps_for lists the applications the opener gives for a path's content type. For a remote path it
 * first makes sure an empty sample file with the same extension exists under the cache folder,
 * which is the step ensure_type_sample performs.
 */
#include "apercu/open_external.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "apercu/emplacement.hpp"
#include "apercu/local_copy.hpp"
#include "lib/command.hpp"
#include "lib/os_error.hpp"
#include "lib/runtime.hpp"
#include "platform/folders.hpp"
#include "platform/opener.hpp"

namespace tarnel {

namespace {

constexpr const char* kOpenFailedText = "L'ouverture a échoué.";

std::string extension_of(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // Takes the text after the last "." of the last path segment, or "txt" when that segment has no
  // dot. For example, "dir/report.PDF" gives "PDF", "a.tar.gz" gives "gz", "Makefile" gives "txt",
  // and "notes." gives an empty extension.
  return dot == std::string::npos ? "txt" : name.substr(dot + 1);
}

}  // namespace

std::filesystem::path ensure_type_sample(const std::filesystem::path& cache, const std::string& remote_path) {
  auto folder = cache / "types";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw_os_error(ec.value());
  // The extension never holds "/", so the sample stays in "types".
  auto sample = folder / ("exemple." + extension_of(remote_path));
  struct stat st {};
  // Any entry already there counts as the sample and is returned unchanged, including a link,
  // since lstat does not follow it.
  if (::lstat(sample.c_str(), &st) == 0) return sample;
  int fd = ::open(sample.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    // O_EXCL makes creation fail if another call made the file between the lstat and here; that
    // case counts as success too.
    if (errno == EEXIST) return sample;
    throw_os_error(errno);
  }
  ::close(fd);
  return sample;
}

void register_open_commands(CommandTable& t) {
  t.add({"open_external",
         {Param::page("protocol", "s"), Param::page("conn", "?u32"), Param::page("label", "s"),
          Param::page("path", "s"), Param::page("appPath", "?s"), Param::shell("app")},
         Shape::Async, [](Call& c) -> Result {
           auto where = parse_emplacement(c.args.text(0), c.args.opt_uint(1));
           auto label = c.args.text(2);
           auto path = c.args.text(3);
           // `appPath`: the desktop entry of an installed application (as
           // apps_for and the application chooser give it); none: the one
           // the desktop associates with the file.
           auto application = c.args.opt_text(4);
           App& app = c.app;
           return blocking([&]() -> Json {
             auto local = fetch_remote_local(app, where, label, path);
             std::error_code ec;
             auto absolute = std::filesystem::absolute(local, ec);
             if (ec) throw_os_error(ec.value());
             // An absent appPath and an empty one both mean the desktop's default; the opener
             // returns a text only on failure.
             auto failed = application && !application->empty() ? opener::open_with(absolute.string(), *application)
                                                                 : opener::open_with_default(absolute.string());
             if (failed) {
               // An empty failure text is replaced by the generic message, so the page always gets
               // words to show.
               throw CommandError(failed->empty() ? kOpenFailedText : *failed);
             }
             // The answer is the path as fetched, not the absolute form handed to the opener.
             return local.string();
           });
         }});

  t.add({"apps_for", {Param::page("path", "s"), Param::page("remote", "b"), Param::shell("app")}, Shape::Sync,
         [](Call& c) -> Result {
           // The applications registered for the file's content type: read
           // from a local file, guessed from a remote one's name.
           auto path = c.args.text(0);
           bool remote = c.args.flag(1);
           // The returned sample path is discarded; the lookup below receives the remote path
           // itself.
           if (remote) ensure_type_sample(folders::cache_dir(), path);
           Json out = Json::array();
           // Each application becomes an object with its name, its desktop entry path and whether
           // it is the default.
           for (const auto& a : opener::applications_for(opener::content_type_of(path, !remote))) {
             out.push_back(Json{{"name", a.name}, {"path", a.path}, {"default", a.is_default}});
           }
           return out;
         }});
}

}  // namespace tarnel
