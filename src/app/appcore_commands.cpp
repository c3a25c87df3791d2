// Commands of the application core: the menu's language and recent list, the
// update check, the print window and the small shell commands.
#include "langue/menu.hpp"
#include "langue/ui_language.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "lib/shell_state.hpp"
#include "majour/majour.hpp"

namespace tarnel {
namespace {

// The manifest entry of this build.
constexpr const char* kPlatform = "linux";

Result fail_or_null(const std::optional<std::string>& error) {
  if (error) throw CommandError(*error);
  return Json(nullptr);
}

}  // namespace

void register_appcore_commands(CommandTable& t) {
  t.add({"set_language", {Param::page("lang", "s"), Param::shell("app")}, Shape::Sync,
         [](Call& c) -> Result {
           // The page's choice, kept for GTK's texts at the next start. The
           // menu follows it even when it cannot be kept; a failure of the
           // menu is told first.
           auto not_kept = store_language(c.args.text(0));
           if (auto menu_failed = build_app_menu(c.app, c.args.text(0))) return fail_or_null(menu_failed);
           return fail_or_null(not_kept);
         }});

  t.add({"set_recent", {Param::page("paths", "[s]"), Param::shell("app")}, Shape::Sync,
         [](Call& c) -> Result { return fail_or_null(set_recent(c.app, c.args.texts(0))); }});

  t.add({"version_disponible", {Param::shell("app")}, Shape::AsyncPool, [](Call&) -> Result {
           auto fetched = majour::fetch_manifest(std::string("Tarnel/") + TARNEL_VERSION);
           if (!fetched.body) throw CommandError(fetched.error);
           auto d = majour::comparer_publiees(*fetched.body, TARNEL_VERSION, kPlatform);
           if (d.error) throw CommandError(*d.error);
           if (!d.update) return Json(nullptr);
           Json answer = Json::object();
           answer["version"] = d.update->version;
           answer["page"] = d.update->page;
           return answer;
         }});

  // The job is stored before the window is made, so it survives a failure.
  t.add({"print_open",
         {Param::page("title", "s"), Param::page("html", "s"), Param::shell("app"),
          Param::shell("PrintJob")},
         Shape::Sync, [](Call& c) -> Result {
           std::string title = c.args.text(0);
           {
             auto& job = c.app.state<PrintJob>();
             std::lock_guard<std::mutex> lock(job.mutex);
             job.job = std::make_pair(title, c.args.text(1));
           }
           try {
             c.app.shell().open_print_window(title);
           } catch (const std::exception& e) {
             throw CommandError(e.what());
           }
           return Json(nullptr);
         }});

  t.add({"print_take", {Param::shell("PrintJob")}, Shape::Sync, [](Call& c) -> Result {
           auto& job = c.app.state<PrintJob>();
           std::lock_guard<std::mutex> lock(job.mutex);
           if (!job.job) return Json(nullptr);
           return Json::array({job.job->first, job.job->second});
         }});

  t.add({"print_now", {Param::shell("window")}, Shape::Sync, [](Call& c) -> Result {
           try {
             c.app.shell().print_window(c.window);
           } catch (const std::exception& e) {
             throw CommandError(e.what());
           }
           return Json(nullptr);
         }});

  t.add({"opened_take", {Param::shell("Opened")}, Shape::Sync, [](Call& c) -> Result {
           std::vector<std::string> paths;
           {
             auto& opened = c.app.state<Opened>();
             std::lock_guard<std::mutex> lock(opened.mutex);
             paths.swap(opened.paths);
           }
           return Json(paths);
         }});

  t.add({"choose_open", {Param::page("defaultDir", "?s")}, Shape::Sync,
         [](Call&) -> Result { throw CommandError("non pris en charge"); }});
}

}  // namespace tarnel
