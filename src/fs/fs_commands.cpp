// Commands of the local file service.
#include "fs/local.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "watch/watch.hpp"

namespace tarnel {

// Registers the local file commands. Each entry has a name, its parameters, a shape and a handler,
// which reads its arguments by position in the order of the parameter list.
void register_fs_commands(CommandTable& t) {
  using namespace fs;
  // One "path" text parameter is shared by most commands below.
  auto path = Param::page("path", "s");

  t.add({"home_dir", {}, Shape::Sync, [](Call&) -> Result { return Json(fs::home_dir()); }});

  // The two listings are the only ones registered as AsyncPool; all the others are Sync.
  t.add({"list_dir", {path}, Shape::AsyncPool, [](Call& c) -> Result {
           // The listing is already serialised text, wrapped as JsonText.
           return JsonText{entries_json_text(list_local_dir(c.args.text(0)))};
         }});

  // The entries of some files of a folder (those that changed), so that a
  // view of a big folder looks up its changes and not the whole folder.
  t.add({"list_entries", {path, Param::page("names", "[s]")}, Shape::AsyncPool, [](Call& c) -> Result {
           return JsonText{entries_json_text(list_local_entries(c.args.text(0), c.args.texts(1)))};
         }});

  t.add({"read_file", {path}, Shape::Sync,
         [](Call& c) -> Result { return to_json(read_local_file(c.args.text(0))); }});

  t.add({"read_bytes", {path}, Shape::Sync, [](Call& c) -> Result {
           auto bytes = read_local_bytes(c.args.text(0));
           // The bytes are copied into a vector of uint8_t for the Bytes result.
           return Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
         }});

  t.add({"read_part", {path, Param::page("fin", "b")}, Shape::Sync, [](Call& c) -> Result {
           // The "fin" flag is passed as read_local_part's second argument.
           return to_json(read_local_part(c.args.text(0), c.args.flag(1)));
         }});

  t.add({"write_file",
         {path, Param::page("content", "s"), Param::page("encoding", "s"),
          Param::page("expectedMtime", "?u64")},
         Shape::Sync, [](Call& c) -> Result {
           // "?u64" makes expectedMtime optional, and opt_uint passes it on whether or not it is
           // present.
           return Json(write_local_file(c.args.text(0), c.args.text(1), c.args.text(2),
                                        c.args.opt_uint(3)));
         }});

  t.add({"create_file", {path}, Shape::Sync, [](Call& c) -> Result {
           create_local_file(c.args.text(0));
           // Commands with nothing to return answer null.
           return Json(nullptr);
         }});

  t.add({"create_dir", {path}, Shape::Sync, [](Call& c) -> Result {
           create_local_dir(c.args.text(0));
           return Json(nullptr);
         }});

  t.add({"rename_path", {Param::page("from", "s"), Param::page("to", "s")}, Shape::Sync,
         [](Call& c) -> Result {
           rename_local(c.args.text(0), c.args.text(1));
           return Json(nullptr);
         }});

  t.add({"delete_path", {path}, Shape::Sync, [](Call& c) -> Result {
           delete_local(c.args.text(0));
           return Json(nullptr);
         }});

  t.add({"watch_dirs", {Param::page("dirs", "[s]"), Param::shell("app"), Param::shell("Watch")},
         Shape::Sync, [](Call& c) -> Result {
           // "app" and "Watch" are shell parameters, so only argument 0, the list of folders,
           // comes from the page.
           App& app = c.app;
           app.state<Watch>().watch_dirs(c.args.texts(0), [&app](Json paths) {
             // Each change that Watch reports is sent to the page as an "fs-changed" event
             // carrying its paths.
             app.emit("fs-changed", paths);
           });
           return Json(nullptr);
         }});
}

}  // namespace tarnel
