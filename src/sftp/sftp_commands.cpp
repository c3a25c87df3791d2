// The SFTP commands of the page.
#include "fs/text.hpp"
#include "lib/app.hpp"
#include "lib/commands.hpp"
#include "sftp/client_connect.hpp"
#include "sftp/remote_api.hpp"
#include "sftp/remote_ops.hpp"
#include "sftp/sftps.hpp"

namespace tarnel {

namespace {

using sftp::SftpLink;
using LinkRef = const std::shared_ptr<SftpLink>&;

// Every command reaches the connection registry through the app's shared Sftps state, which this
// returns.
Sftps& sftps(Call& c) { return c.app.state<Sftps>(); }
// Every command that takes a connection has it as its first page parameter, so the id is always
// argument 0, narrowed to 32 bits.
std::uint32_t conn_id(Call& c) { return static_cast<std::uint32_t>(c.args.uint(0)); }

}  // namespace

// Shell parameters are supplied by the host, and page parameters come from the page with a type
// code ('?' marks an optional one). The indexes used with c.args follow the order of the page
// parameters in each list.
void register_sftp_commands(CommandTable& t) {
  const auto app = Param::shell("app");
  const auto state = Param::shell("Sftps");
  const auto conn = Param::page("conn", "u32");
  const auto path = Param::page("path", "s");

  t.add({"sftp_connect", {Param::page("clientId", "s"), Param::page("password", "?s"), app, state},
         Shape::Async, [](Call& c) -> Result {
           auto client_id = c.args.text(0);
           auto password = c.args.opt_text(1);
           auto label = sftp::client_label(client_id);
           sftp::Opened opened;
           try {
             // A CommandError passes through unchanged. Any other std::exception is rewrapped as a
             // CommandError carrying its text, so the page sees the original message.
             opened = sftp::connect_routine()(client_id, password, true);
           } catch (const CommandError&) {
             throw;
           } catch (const std::exception& e) {
             throw CommandError(e.what());
           }
           // The root is copied out first because `opened` is moved into the registry on the next
           // line.
           auto root = opened.root;
           // The page receives the registered id and the root, for example {"conn": 3, "root":
           // "/home/u"}, and later commands name the connection by that id.
           auto id = sftp::register_connection(sftps(c), label, client_id, std::move(opened));
           Json j = Json::object();
           j["conn"] = id;
           j["root"] = root;
           return j;
         }});

  t.add({"sftp_disconnect", {conn, state}, Shape::Async, [](Call& c) -> Result {
           sftp::disconnect(sftps(c), conn_id(c));
           return Json(nullptr);
         }});

  t.add({"sftp_list", {conn, path, app, state}, Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           return sftp::with_sftp_session(c.app, sftps(c), conn_id(c), [p](LinkRef l) {
             // The listing is turned into JSON text here, inside the session callback.
             return JsonText{fs::entries_json_text(sftp::list_dir(*l->sftp, p))};
           });
         }});

  t.add({"sftp_read", {conn, path, app, state}, Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           // The connection entry is looked up outside the session callback. The callback captures
           // it by value, so read_text can use its stamps.
           auto entry = sftp::find_connection(sftps(c), conn_id(c));
           return sftp::with_sftp_session(c.app, sftps(c), conn_id(c), [p, entry](LinkRef l) {
             return fs::to_json(sftp::read_text(*l->sftp, p, &entry->stamps));
           });
         }});

  t.add({"sftp_read_part", {conn, path, Param::page("fin", "b"), app, state}, Shape::Async,
         [](Call& c) -> Result {
           auto p = c.args.text(1);
           bool fin = c.args.flag(2);
           return sftp::with_sftp_session(c.app, sftps(c), conn_id(c), [p, fin](LinkRef l) {
             return fs::to_json(sftp::read_part(*l->sftp, p, fin));
           });
         }});

  t.add({"sftp_read_bytes", {conn, path, app, state}, Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           auto id = conn_id(c);
           // The size is checked in its own session call first, so a file over kPreviewLimit is
           // refused with kPreviewTooBigText before any of its bytes are read.
           auto size = sftp::with_sftp_session(c.app, sftps(c), id,
                                               [p](LinkRef l) { return sftp::stat_size(*l->sftp, p); });
           if (size > fs::kPreviewLimit) throw CommandError(fs::kPreviewTooBigText);
           // The read is itself capped at kPreviewLimit, so a file that grew after the stat still
           // cannot exceed the limit.
           auto bytes = sftp::with_sftp_session(c.app, sftps(c), id,
                                                [p](LinkRef l) { return sftp::read_all(*l->sftp, p, fs::kPreviewLimit); });
           // The bytes are copied into a byte vector so the result goes back as binary rather than
           // as JSON.
           return Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
         }});

  t.add({"sftp_write",
         {conn, path, Param::page("content", "s"), Param::page("encoding", "s"),
          Param::page("expectedMtime", "?u64"), app, state},
         Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           // Encoded once; a Latin-1 refusal is answered before any request.
           auto bytes = fs::encode_content(c.args.text(2), c.args.text(3));
           auto expected = c.args.opt_uint(4);
           // A save that leaves something to tell answers it beside the time.
           std::string note;
           // sftp_save fills `note` only when there is something to tell.
           const auto mtime = sftp::sftp_save(c.app, sftps(c), conn_id(c), p, bytes, expected, &note);
           // With no note the answer is the bare mtime, for example 1700000000000. Otherwise it is
           // an object such as {"mtime": ..., "note": "..."}.
           if (note.empty()) return Json(mtime);
           return Json{{"mtime", mtime}, {"note", note}};
         }});

  t.add({"sftp_create_file", {conn, path, app, state}, Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           sftp::with_sftp_session(c.app, sftps(c), conn_id(c),
                                   [p](LinkRef l) { sftp::create_file(*l->sftp, p); });
           return Json(nullptr);
         }});

  t.add({"sftp_create_dir", {conn, path, app, state}, Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           sftp::with_sftp_session(c.app, sftps(c), conn_id(c), [p](LinkRef l) { sftp::create_dir(*l->sftp, p); });
           return Json(nullptr);
         }});

  t.add({"sftp_rename", {conn, Param::page("from", "s"), Param::page("to", "s"), app, state}, Shape::Async,
         [](Call& c) -> Result {
           auto from = c.args.text(1);
           auto to = c.args.text(2);
           sftp::with_sftp_session(c.app, sftps(c), conn_id(c),
                                   [from, to](LinkRef l) { sftp::rename_entry(*l->sftp, from, to); });
           return Json(nullptr);
         }});

  t.add({"sftp_delete", {conn, path, app, state}, Shape::Async, [](Call& c) -> Result {
           auto p = c.args.text(1);
           // `run` counts how many times the callback has run. The first run passes false to
           // delete_path, and any later run by with_sftp_session passes true.
           int run = 0;
           sftp::with_sftp_session(c.app, sftps(c), conn_id(c),
                                   [p, &run](LinkRef l) { sftp::delete_path(*l->sftp, p, run++ > 0); });
           return Json(nullptr);
         }});
}

}  // namespace tarnel
