// The test host: the real core and the embedded page served on 127.0.0.1 for
// page tests driven by a browser. Requests, replies and events travel over a
// WebSocket, the long texts of replies by fetches of their own (/__texts/);
// the page gets the same window.__TARNEL__ as in the window program.
//
//   tarnel_test_host --home DIR [--events FILE]
//
// HOME and the XDG folders are set below DIR before anything else runs. Once
// ready, one line goes to standard output:
//   TARNEL_TEST_HOST {"mcp":M,"port":N,"token":"...","url":"http://127.0.0.1:N/index.html?t=..."}
// M is the assistant server's port. With --events, every event the core
// emits is also appended to FILE as one JSON line {"name":...,"payload":...}.
// The test scripts the shell facilities through /__control/* (see README.md).
#include <gio/gio.h>
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/app.hpp"
#include "lib/dispatch.hpp"
#include "platform/signals.hpp"
#include "lib/json_runs.hpp"
#include "lib/main_thread.hpp"
#include "lib/page_message.hpp"
#include "lib/quit.hpp"
#include "lib/runtime.hpp"
#include "app/setup.hpp"
#include "langue/menu.hpp"
#include "mcp/mcp_state.hpp"
#include "apercu/quicklook.hpp"
#include "pageweb/pages.hpp"
#include "shell/page_files.hpp"
#include "watch/test_hooks.hpp"

namespace tarnel::testhost {
namespace {

namespace fs = std::filesystem;

std::string random_token();

// One page connected over the WebSocket: a "window".
struct Client {
  SoupWebsocketConnection* conn = nullptr;
  std::string label;
  bool open = true;
};

class Host : public Shell {
 public:
  std::string token;
  std::unique_ptr<App> app;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  std::vector<std::shared_ptr<Client>> clients;

  // Scripted shell facilities.
  std::deque<Json> dialog_answers;
  Json calls = Json::array();  // every shell facility call, in order
  Json metrics = {{"outerX", 0}, {"outerY", 0}, {"scale", 1}, {"cursorX", 0}, {"cursorY", 0}};

  // Events waiting to be sent, flushed before any reply so that the page sees
  // them in the order the core produced them.
  std::vector<std::pair<std::string, std::string>> pending_events;
  bool flush_scheduled = false;

  FILE* event_log = nullptr;

  void deliver_event(const std::string& name, const std::string& payload) override {
    if (event_log) {
      auto line = "{\"name\":" + to_json_text(Json(name)) + ",\"payload\":" + payload + "}\n";
      std::fwrite(line.data(), 1, line.size(), event_log);
      std::fflush(event_log);
    }
    pending_events.emplace_back(name, payload);
    if (!flush_scheduled) {
      flush_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer self) -> gboolean {
        static_cast<Host*>(self)->flush_events();
        return G_SOURCE_REMOVE;
      }, this, nullptr);
    }
  }

  void exit(int code) override {
    exit_code = code;
    end_child_processes();
    flush_events();
    std::fflush(stdout);
    std::fflush(stderr);
    // Pending replies of other requests are not waited for; the process ends
    // even if the loop would not stop (a blocked worker, a stuck task).
    std::_Exit(code);
  }

  void open_uri(const std::string& uri) override {
    record("open_uri", Json{{"uri", uri}}, "");
  }

  void install_menu(const MenuModel& menu) override {
    menu_language = menu.language;
    menu_dump = menu_text(menu);
    record("install_menu", Json{{"language", menu.language}}, "");
  }

  // The test opens print.html itself (openPage({file: 'print.html'})).
  void open_print_window(const std::string& title) override {
    record("open_print_window", Json{{"title", title}}, "");
  }

  void print_window(const WindowRef& window) override {
    record("print_window", Json::object(), window.label);
  }

  std::string menu_language;
  std::string menu_dump;

  void record(const std::string& name, const Json& args, const std::string& label) {
    calls.push_back(Json{{"name", name}, {"args", args}, {"label", label}});
  }

  void flush_events() {
    flush_scheduled = false;
    if (pending_events.empty()) return;
    Json list = Json::array();
    for (auto& [n, p] : pending_events) list.push_back(Json::array({n, p}));
    pending_events.clear();
    auto text = to_json_text(Json{{"kind", "events"}, {"list", list}});
    for (auto& c : clients) {
      if (c->open) soup_websocket_connection_send_text(c->conn, text.c_str());
    }
  }

  void send(const std::shared_ptr<Client>& c, const Json& msg) { send_text(c, to_json_text(msg)); }

  // A success: the value's JSON text goes into the envelope as it is, so the
  // page reads a large answer in one parse. The id stands first, where the
  // page finds it even in a frame it cannot read.
  void send_value(const std::shared_ptr<Client>& c, std::uint64_t id, std::string_view json) {
    std::string head = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"value\":";
    std::string text;
    text.reserve(head.size() + json.size() + 1);
    text.append(head).append(json).push_back('}');
    send_text(c, std::move(text));
  }

  void send_text(const std::shared_ptr<Client>& c, std::string text) {
    flush_events();
    if (!c->open) return;
    // The frame takes the text over instead of copying it.
    auto* owned = new std::string(std::move(text));
    GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
    soup_websocket_connection_send_message(c->conn, SOUP_WEBSOCKET_DATA_TEXT, b);
    g_bytes_unref(b);
  }

  // Binary frame: the request id (8 bytes, little-endian), then the bytes.
  void send_bytes(const std::shared_ptr<Client>& c, std::uint64_t id, std::string_view data) {
    flush_events();
    if (!c->open) return;
    std::vector<std::uint8_t> frame(8 + data.size());
    for (int i = 0; i < 8; ++i) frame[i] = static_cast<std::uint8_t>(id >> (8 * i));
    std::copy(data.begin(), data.end(), frame.begin() + 8);
    soup_websocket_connection_send_binary(c->conn, frame.data(), frame.size());
  }

  // Long texts waiting for their one fetch, by the random name in their
  // address, with the page they were sent to: dropped once fetched, when
  // that page's connection closes, or when not fetched in time (the request
  // then fails).
  struct WaitingText {
    const Client* page;
    std::string bytes;
  };
  std::map<std::string, WaitingText> waiting_texts;
  // How long a text waits for its fetch (TARNEL_TEST_HOST_TEXT_WAIT_MS).
  guint text_wait_ms = 60000;

  // A value with long texts: the envelope names them and their sizes, the
  // value holding null in their place, and gives for each the address where
  // its bytes wait for one fetch ("fetch": ["/__texts/<random>", ...]). The
  // page's side of the bridge fetches them and hands their bytes over as
  // they come: a WebSocket brings bulk bytes into the browser many times
  // slower than a fetch does (about 10 MB/s against 60 for a 20 MiB text).
  void send_with_texts(const std::shared_ptr<Client>& c, std::uint64_t id, const Json& value,
                       std::vector<LongText> texts) {
    if (!c->open) return;
    Json list = Json::array();
    Json where = Json::array();
    std::vector<std::string> names;
    for (auto& t : texts) {
      auto name = random_token();
      list.push_back(Json::array({t.key, t.bytes.size()}));
      where.push_back("/__texts/" + name);
      waiting_texts[name] = WaitingText{c.get(), std::move(t.bytes)};
      names.push_back(std::move(name));
    }
    send_text(c, "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"texts\":" + to_json_text(list) +
                     ",\"fetch\":" + to_json_text(where) + ",\"value\":" + to_json_text(value) + "}");
    expire_texts(c, id, std::move(names));
  }

  // Once the wait is over, texts of the reply still waiting are dropped and
  // the request fails (a page fetches each text as soon as it has the
  // reply: one that never does would otherwise keep its bytes as long as
  // its connection stays open).
  struct Expiry {
    Host* host;
    std::weak_ptr<Client> page;
    std::uint64_t id;
    std::vector<std::string> names;
  };
  void expire_texts(const std::shared_ptr<Client>& c, std::uint64_t id, std::vector<std::string> names) {
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, text_wait_ms,
        [](gpointer data) -> gboolean {
          auto& e = *static_cast<Expiry*>(data);
          bool left = false;
          for (const auto& n : e.names) left = e.host->waiting_texts.erase(n) > 0 || left;
          if (auto page = e.page.lock(); left && page) {
            e.host->send(page, Json{{"id", e.id}, {"ok", false},
                                    {"error", "Réponse abandonnée : texte non récupéré à temps"}});
          }
          return G_SOURCE_REMOVE;
        },
        new Expiry{this, c, id, std::move(names)}, [](gpointer data) { delete static_cast<Expiry*>(data); });
  }

  // Hands over the waiting text of that name, once; null when there is none.
  std::unique_ptr<std::string> take_text(const std::string& name) {
    auto it = waiting_texts.find(name);
    if (it == waiting_texts.end()) return nullptr;
    auto bytes = std::make_unique<std::string>(std::move(it->second.bytes));
    waiting_texts.erase(it);
    return bytes;
  }

  void drop_texts_of(const Client* page) {
    std::erase_if(waiting_texts, [&](const auto& entry) { return entry.second.page == page; });
  }

  Json shell_facility(const std::string& name, const Json& args, const std::string& label);
  void on_message(const std::shared_ptr<Client>& c, const std::string& text);
};

Host* g_host = nullptr;

// Bytes of a listing's run of elements in one frame.
constexpr std::size_t kListingRun = 256 * 1024;

class WsReply : public ReplySink {
 public:
  WsReply(std::shared_ptr<Client> c, std::uint64_t id) : c_(std::move(c)), id_(id) {}
  void resolve(const std::string& json) override {
    g_host->send_value(c_, id_, json);
  }
  // A long listing goes in runs of elements, one frame each: the page reads
  // one run per turn of its loop instead of the whole list at once.
  void resolve_text(std::string json) override {
    auto runs = json_array_runs(json, kListingRun);
    if (runs.empty()) {
      resolve(json);
      return;
    }
    for (std::size_t i = 0; i + 1 < runs.size(); ++i) {
      std::string text = "{\"id\":" + std::to_string(id_) + ",\"ok\":true,\"part\":[";
      text.append(runs[i]).append("]}");
      g_host->send_text(c_, std::move(text));
    }
    g_host->send_value(c_, id_, "[" + std::string(runs.back()) + "]");
  }
  // Long texts (a file's content) go as their bytes, without being written
  // as JSON and read back in the page.
  void resolve_value(Json value) override {
    auto texts = take_long_texts(value, kLongTextBytes);
    if (texts.empty()) {
      resolve(to_json_text(value));
      return;
    }
    g_host->send_with_texts(c_, id_, value, std::move(texts));
  }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    g_host->send_bytes(c_, id_, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void reject(const std::string& text) override {
    g_host->send(c_, Json{{"id", id_}, {"ok", false}, {"error", text}});
  }

 private:
  std::shared_ptr<Client> c_;
  std::uint64_t id_;
};

std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    throw CommandError(std::string("argument « ") + key + " » manquant ou invalide");
  }
  return args[key].get<std::string>();
}

Json Host::shell_facility(const std::string& name, const Json& args, const std::string& label) {
  record(name, args, label);
  if (name == "shell:dialog_open" || name == "shell:dialog_save" || name == "shell:app_chooser") {
    if (dialog_answers.empty()) return Json(nullptr);  // cancelled
    Json a = dialog_answers.front();
    dialog_answers.pop_front();
    return a;
  }
  if (name == "shell:open_url") {
    auto url = text_arg(args, "url");
    if (!page::is_external_scheme(url)) throw CommandError("Adresse non prise en charge : " + url);
    return Json(nullptr);
  }
  if (name == "shell:open_path" || name == "shell:reveal_path") {
    text_arg(args, "path");
    return Json(nullptr);
  }
  if (name == "shell:window_close" || name == "shell:drag_out") return Json(nullptr);
  if (name == "shell:window_metrics") return metrics;
  throw CommandError("Commande inconnue : " + name);
}

void Host::on_message(const std::shared_ptr<Client>& c, const std::string& text) {
  PageMessage msg = read_page_message(text);
  if (refuse_faulty(msg, [&](std::uint64_t id) { return std::make_unique<WsReply>(c, id); })) return;
  auto id = *msg.id;
  std::string name = msg.kind == PageMessage::Kind::Emit ? std::string("emit") : msg.name;
  if (!page::shell_allowed_from(c->label, name)) {
    send(c, Json{{"id", id}, {"ok", false}, {"error", "Commande refusée dans cette fenêtre : " + name}});
    return;
  }
  if (msg.kind == PageMessage::Kind::Emit) {
    deliver_event(msg.event, msg.payload);
    send_value(c, id, "null");
    return;
  }
  if (name.rfind("shell:", 0) == 0) {
    try {
      send_value(c, id, to_json_text(shell_facility(name, msg.args, c->label)));
    } catch (const CommandError& e) {
      send(c, Json{{"id", id}, {"ok", false}, {"error", e.what()}});
    }
    return;
  }
  auto sink = std::make_unique<WsReply>(c, id);
  WindowRef window{c->label, c.get()};
  if (!dispatch_command(*app, name, msg.args, window, std::move(sink))) {
    send(c, Json{{"id", id}, {"ok", false}, {"error", unknown_command_text(name)}});
  }
}

// Commands that only the test host has, for the bridge tests.
void register_test_commands(CommandTable& t) {
  // Raw bytes: the given values (0..255) as a binary reply.
  t.add({"test_bytes", {Param::page("values", "[u16]")}, Shape::Async, [](Call& c) -> Result {
           Bytes b;
           for (auto& v : c.args.raw(0)) {
             auto n = v.get<std::uint64_t>();
             if (n > 255) throw CommandError("octet hors limites : " + std::to_string(n));
             b.data.push_back(static_cast<std::uint8_t>(n));
           }
           return b;
         }});
  // A failure with the given text, unchanged.
  t.add({"test_fail", {Param::page("text", "s")}, Shape::Sync,
         [](Call& c) -> Result { throw CommandError(c.args.text(0)); }});
  // Answers the JSON value written in `json`, after a pass through the task
  // runtime, so a value makes the whole round trip.
  t.add({"test_echo", {Param::page("json", "s")}, Shape::Async, [](Call& c) -> Result {
           try {
             return Json::parse(c.args.text(0));
           } catch (const std::exception&) {
             throw CommandError("JSON invalide");
           }
         }});
  // Answers `text` as the value's JSON text, unchecked: how the page takes
  // an answer it cannot read.
  t.add({"test_raw", {Param::page("text", "s")}, Shape::Sync,
         [](Call& c) -> Result { return JsonText{c.args.text(0)}; }});
  // Registers an assistant session under `token` directly (the hook-up
  // command makes its own token and files): protocol "sftp" or "ftp".
  t.add({"test_mcp_session",
         {Param::page("token", "s"), Param::page("root", "s"), Param::page("label", "s"),
          Param::page("protocol", "s"), Param::page("conn", "u32"), Param::shell("Mcp")},
         Shape::Sync, [](Call& c) -> Result {
           auto kind = c.args.text(3) == "ftp" ? Emplacement::Kind::Ftp : Emplacement::Kind::Sftp;
           auto conn = static_cast<std::uint32_t>(c.args.uint(4));
           c.app.state<Mcp>().sessions->insert(c.args.text(0),
                                               McpSession{c.args.text(1), c.args.text(2), Emplacement{kind, conn}});
           return Json(nullptr);
         }});
  // The label of the calling window.
  t.add({"test_window", {}, Shape::Sync, [](Call& c) -> Result { return Json(c.window.label); }});
  // With `on`, the folder watcher reads no more changes until called again
  // without: they queue up in the kernel, which drops them once its queue
  // is full, as while the core is too busy to read them.
  t.add({"test_watch_hold", {Param::page("on", "b")}, Shape::Sync, [](Call& c) -> Result {
           watch_test_hooks::hold_reads = c.args.flag(0);
           return Json(nullptr);
         }});
  // Emits `count` events "test-seq" with payload {n} from a worker thread,
  // then answers the count.
  t.add({"test_emit_many", {Param::page("count", "u32"), Param::shell("app")}, Shape::Async,
         [](Call& c) -> Result {
           auto n = c.args.uint(0);
           for (std::uint64_t i = 0; i < n; ++i) c.app.emit("test-seq", Json{{"n", i}});
           return Json(n);
         }});
}

std::string random_token() {
  std::string t;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", g_random_int());
    t += buf;
  }
  return t;
}

std::string query_value(SoupServerMessage* msg, const char* key) {
  GUri* uri = soup_server_message_get_uri(msg);
  const char* q = g_uri_get_query(uri);
  if (!q) return {};
  GHashTable* params = g_uri_parse_params(q, -1, "&", G_URI_PARAMS_NONE, nullptr);
  if (!params) return {};
  std::string v;
  if (auto* s = static_cast<const char*>(g_hash_table_lookup(params, key))) v = s;
  g_hash_table_unref(params);
  return v;
}

void respond(SoupServerMessage* msg, guint status, const char* type, const std::string& body) {
  soup_server_message_set_status(msg, status, nullptr);
  soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// The page's HTML with the bridge put in front of its own scripts.
std::string inject_bridge(const std::string& html, const std::string& label, guint port) {
  std::string script = "<script>\n" + page::bridge_core_js() + "\n" + page::link_rule_js() +
                       "\n(() => {\n" + page::host_script("pull_texts.js") + "\n"
                       "if (window.top !== window) return;\n"  // top-level pages only
                       "const label = " + to_json_text(label) + ";\n"
                       "const ws = new WebSocket('ws://127.0.0.1:" + std::to_string(port) +
                       "/bridge?t=" + g_host->token + "&label=' + encodeURIComponent(label));\n"
                       "ws.binaryType = 'arraybuffer';\n"
                       "const queue = [];\n"
                       "const send = (m) => { if (ws.readyState === 1) ws.send(JSON.stringify(m));"
                       " else if (ws.readyState === 0) queue.push(m);"
                       " else throw new Error('Liaison avec le programme fermée'); };\n"
                       "ws.onopen = () => { for (const m of queue.splice(0)) ws.send(JSON.stringify(m)); };\n"
                       "const receive = window.__tarnelMakeHost(label, send);\n"
                       "const token = '" + g_host->token + "';\n"
                       "const pull = (m) => pullTexts(m, receive, (w) => {\n"
                       "  if (typeof w !== 'string' || !w.startsWith('/__texts/')) throw new Error('adresses des textes invalides');\n"
                       "  return fetchedPieces(fetch(w + '?t=' + token, { cache: 'no-store' }));\n"
                       "});\n"
                       "ws.onmessage = (e) => {\n"
                       "  if (typeof e.data === 'string') {\n"
                       "    let m;\n"
                       "    try { m = JSON.parse(e.data); } catch (err) {\n"
                       "      const id = /^\\{\"id\":(\\d+),/.exec(e.data);\n"
                       "      if (id) receive({ id: Number(id[1]), ok: false, error: 'Réponse illisible : ' + String(err) });\n"
                       "      else console.error('Message illisible du programme : ' + String(err));\n"
                       "      return;\n"
                       "    }\n"
                       "    if (m && m.ok === true && 'fetch' in m) pull(m);\n"
                       "    else receive(m);\n"
                       "    return;\n"
                       "  }\n"
                       "  if (e.data.byteLength < 8) { console.error('Message illisible du programme : trame binaire de ' + e.data.byteLength + ' octets'); return; }\n"
                       "  const id = Number(new DataView(e.data).getBigUint64(0, true));\n"
                       "  receive({ id, ok: true, bytes: e.data.slice(8) });\n"
                       "};\n"
                       "window.addEventListener('click', (e) => {\n"
                       "  const url = window.__tarnelLinkTarget(e);\n"
                       "  if (url) { e.preventDefault(); window.__TARNEL__.invoke('shell:open_url', { url }); }\n"
                       "});\n"
                       "})();\n</script>\n";
  auto head = html.find("<head>");
  if (head == std::string::npos) return script + html;
  return html.substr(0, head + 6) + "\n" + script + html.substr(head + 6);
}

void handle_control(SoupServerMessage* msg, const std::string& what) {
  auto* headers = soup_server_message_get_request_headers(msg);
  const char* tok = soup_message_headers_get_one(headers, "X-Tarnel-Token");
  if (!tok || g_host->token != tok) {
    respond(msg, 403, "text/plain", "refusé");
    return;
  }
  Json body;
  GBytes* raw = soup_message_body_flatten(soup_server_message_get_request_body(msg));
  gsize n = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(raw, &n));
  if (n > 0) {
    try {
      body = Json::parse(std::string(data, n));
    } catch (const std::exception& e) {
      g_bytes_unref(raw);
      respond(msg, 400, "text/plain", e.what());
      return;
    }
  }
  g_bytes_unref(raw);
  if (what == "dialog") {
    g_host->dialog_answers.push_back(body.value("answer", Json(nullptr)));
  } else if (what == "calls") {
    respond(msg, 200, "application/json", to_json_text(g_host->calls));
    return;
  } else if (what == "event") {
    g_host->deliver_event(body.value("event", std::string()), to_json_text(body.value("payload", Json(nullptr))));
  } else if (what == "metrics") {
    for (auto& [k, v] : body.items()) g_host->metrics[k] = v;
  } else if (what == "menu") {
    respond(msg, 200, "application/json",
            to_json_text(Json{{"language", g_host->menu_language}, {"text", g_host->menu_dump}}));
    return;
  } else if (what == "menu_event") {
    on_menu_event(*g_host->app, body.value("id", std::string()));
  } else if (what == "quitting") {
    respond(msg, 200, "application/json", g_host->app->quitting().load() ? "true" : "false");
    return;
  } else {
    respond(msg, 404, "text/plain", "inconnu");
    return;
  }
  respond(msg, 200, "application/json", "null");
}

// The host of the page previews: "{id}.pageweb.localhost" (Chromium sends
// every "*.localhost" name to the loopback address).
constexpr std::string_view kPreviewHost = ".pageweb.localhost";

std::optional<std::string> preview_id(SoupServerMessage* msg) {
  const char* h = g_uri_get_host(soup_server_message_get_uri(msg));
  std::string_view host = h ? h : "";
  if (host.size() <= kPreviewHost.size() || !host.ends_with(kPreviewHost)) return std::nullopt;
  return std::string(host.substr(0, host.size() - kPreviewHost.size()));
}

// An answer's file, sent in pieces of 64 KiB: each piece is read once the
// one before it is written, so that a large file never sits in memory.
struct FileStream {
  tarnel::fs::FileBody file;
  std::uint64_t sent = 0;
};

void send_next_piece(SoupServerMessage* msg, gpointer data) {
  auto* s = static_cast<FileStream*>(data);
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(65536, s->file.size - s->sent));
  std::string piece(want, '\0');
  ssize_t got = want > 0 ? ::pread(s->file.fd->get(), piece.data(), want, static_cast<off_t>(s->sent)) : 0;
  if (got <= 0) {
    // The end, or a file that shrank: the answer ends (short, the client sees).
    soup_message_body_complete(body);
  } else {
    s->sent += static_cast<std::uint64_t>(got);
    soup_message_body_append(body, SOUP_MEMORY_COPY, piece.data(), static_cast<gsize>(got));
  }
  soup_server_message_unpause(msg);
}

void stream_file(SoupServerMessage* msg, tarnel::fs::FileBody file) {
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg),
                                          static_cast<goffset>(file.size));
  soup_message_body_set_accumulate(soup_server_message_get_response_body(msg), FALSE);
  auto* s = new FileStream{std::move(file)};
  g_signal_connect(msg, "wrote-chunk", G_CALLBACK(send_next_piece), s);
  g_signal_connect_swapped(msg, "finished", G_CALLBACK(+[](gpointer d) { delete static_cast<FileStream*>(d); }), s);
  send_next_piece(msg, s);
}

// The body of a paused answer: its bytes, or its file in pieces.
void send_body(SoupServerMessage* msg, const std::string& body, const std::optional<tarnel::fs::FileBody>& file) {
  if (file) {
    stream_file(msg, *file);
    return;
  }
  soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, body.data(), body.size());
  soup_server_message_unpause(msg);
}

// A request of a previewed page, answered by the core's page responder on the
// task runtime as the window's "pageweb" scheme does.
void serve_preview(SoupServerMessage* msg, std::string id, std::string path) {
  g_object_ref(msg);
  soup_server_message_pause(msg);
  task_runtime().spawn([msg, id = std::move(id), path = std::move(path)] {
    auto r = pageweb::page_responder(*g_host->app, id, path);
    main_thread::post([msg, r = std::move(r)] {
      soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
      auto* headers = soup_server_message_get_response_headers(msg);
      for (const auto& [name, value] : r.headers()) soup_message_headers_replace(headers, name.c_str(), value.c_str());
      send_body(msg, r.body, r.file);
      g_object_unref(msg);
    });
  });
}

// A request of an EPUB reading page ("qlpreview.localhost"), answered by the
// core's responder of the preview folder on the task runtime, as the window's
// "qlpreview" scheme does.
void serve_quicklook(SoupServerMessage* msg, std::string path) {
  g_object_ref(msg);
  soup_server_message_pause(msg);
  task_runtime().spawn([msg, path = std::move(path)] {
    auto r = apercu::serve_qlpreview(path);
    main_thread::post([msg, r = std::move(r)] {
      soup_server_message_set_status(msg, static_cast<guint>(r.status), nullptr);
      auto* headers = soup_server_message_get_response_headers(msg);
      soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
      if (!r.policy.empty()) soup_message_headers_replace(headers, "Content-Security-Policy", r.policy.c_str());
      send_body(msg, r.body, r.file);
      g_object_unref(msg);
    });
  });
}

// The bytes of a long text of a reply, to its one fetch.
void send_waiting_text(SoupServerMessage* msg, const std::string& name) {
  if (query_value(msg, "t") != g_host->token) {
    respond(msg, 403, "text/plain", "jeton absent ou faux");
    return;
  }
  auto bytes = g_host->take_text(name);
  if (!bytes) {
    respond(msg, 404, "text/plain", "introuvable");
    return;
  }
  auto* owned = bytes.release();
  GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                         [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
  soup_server_message_set_status(msg, 200, nullptr);
  auto* headers = soup_server_message_get_response_headers(msg);
  soup_message_headers_replace(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  soup_message_body_append_bytes(soup_server_message_get_response_body(msg), b);
  g_bytes_unref(b);
}

void handle_http(SoupServer* server, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  std::string p = path ? path : "/";
  if (auto id = preview_id(msg)) {
    serve_preview(msg, std::move(*id), p);
    return;
  }
  if (const char* h = g_uri_get_host(soup_server_message_get_uri(msg)); h && std::string_view(h) == "qlpreview.localhost") {
    serve_quicklook(msg, p);
    return;
  }
  if (p.rfind("/__control/", 0) == 0) {
    // A body of another shape (a list where an object is read) is the
    // test's fault, answered as such.
    try {
      handle_control(msg, p.substr(11));
    } catch (const std::exception& e) {
      respond(msg, 400, "text/plain", e.what());
    }
    return;
  }
  if (std::string(soup_server_message_get_method(msg)) != "GET") {
    respond(msg, 405, "text/plain", "méthode refusée");
    return;
  }
  if (p.rfind("/__texts/", 0) == 0) {
    send_waiting_text(msg, p.substr(9));
    return;
  }
  std::string rel = p == "/" ? "index.html" : p.substr(1);
  if (rel == "favicon.ico" && !page::lookup_exists(rel)) {
    soup_server_message_set_status(msg, 204, nullptr);  // no icon: not an error of the page
    return;
  }
  bool html = rel == "index.html" || rel == "print.html";
  if (html && query_value(msg, "t") != g_host->token) {
    respond(msg, 403, "text/plain", "jeton absent ou faux");
    return;
  }
  GBytes* b = page::lookup(rel);
  if (!b) {
    respond(msg, 404, "text/plain", "introuvable : " + rel);
    return;
  }
  gsize n = 0;
  auto* data = static_cast<const char*>(g_bytes_get_data(b, &n));
  std::string body(data, n);
  g_bytes_unref(b);
  if (html) {
    GSList* uris = soup_server_get_uris(server);
    guint port = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    body = inject_bridge(body, page::label_for(rel), port);
  }
  respond(msg, 200, page::mime_type(rel), body);
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Cache-Control", "no-store");
}

void handle_ws(SoupServer*, SoupServerMessage* msg, const char*, SoupWebsocketConnection* conn, gpointer) {
  if (query_value(msg, "t") != g_host->token) {
    soup_websocket_connection_close(conn, SOUP_WEBSOCKET_CLOSE_POLICY_VIOLATION, "jeton");
    return;
  }
  auto c = std::make_shared<Client>();
  c->conn = static_cast<SoupWebsocketConnection*>(g_object_ref(conn));
  c->label = query_value(msg, "label");
  if (c->label != "impression") c->label = "main";
  soup_websocket_connection_set_max_incoming_payload_size(conn, 0);
  soup_websocket_connection_set_keepalive_interval(conn, 0);
  g_host->clients.push_back(c);
  auto* holder = new std::shared_ptr<Client>(c);
  g_signal_connect_data(conn, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint type, GBytes* data, gpointer ud) {
    auto& client = *static_cast<std::shared_ptr<Client>*>(ud);
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize n = 0;
    auto* d = static_cast<const char*>(g_bytes_get_data(data, &n));
    try {
      g_host->on_message(client, std::string(d, n));
    } catch (const std::exception& e) {
      std::cerr << "tarnel_test_host : message de la page non traité : " << e.what() << std::endl;
    }
  }), holder, [](gpointer ud, GClosure*) { delete static_cast<std::shared_ptr<Client>*>(ud); },
                        GConnectFlags(0));
  g_signal_connect(conn, "closed", G_CALLBACK(+[](SoupWebsocketConnection* self, gpointer) {
    auto& cl = g_host->clients;
    for (auto it = cl.begin(); it != cl.end(); ++it) {
      if ((*it)->conn == self) {
        (*it)->open = false;
        g_host->drop_texts_of(it->get());
        cl.erase(it);
        break;
      }
    }
    g_object_unref(self);
  }), nullptr);
}

void set_home(const fs::path& dir) {
  auto home = dir / "home";
  fs::create_directories(home);
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
  setenv("XDG_STATE_HOME", (home / ".local/state").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  // The profile folder (known_hosts) too, whatever the caller has: the
  // caller's own would get the test servers' host keys.
  setenv("USERPROFILE", home.c_str(), 1);
}

}  // namespace
}  // namespace tarnel::testhost

int main(int argc, char** argv) {
  using namespace tarnel;
  using namespace tarnel::testhost;
  std::string home, events;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--home") home = argv[i + 1];
    if (std::string(argv[i]) == "--events") events = argv[i + 1];
  }
  if (home.empty()) {
    std::cerr << "usage : tarnel_test_host --home DOSSIER\n";
    return 2;
  }
  set_home(home);

  platform::ignore_write_signals();
  main_thread::adopt();
  Host host;
  g_host = &host;
  host.token = random_token();
  if (const char* wait = std::getenv("TARNEL_TEST_HOST_TEXT_WAIT_MS")) host.text_wait_ms = std::atoi(wait);
  if (!events.empty() && !(host.event_log = std::fopen(events.c_str(), "a"))) {
    std::cerr << "Journal des événements impossible : " << events << "\n";
    return 1;
  }
  host.app = std::make_unique<App>(host);
  assemble(*host.app);
  register_test_commands(host.app->commands());
  if (auto err = app_setup(*host.app)) {
    std::cerr << "Échec de la mise en route : " << *err << "\n";
    return 1;
  }

  SoupServer* server = soup_server_new("server-header", "tarnel-test-host", nullptr);
  soup_server_add_websocket_handler(server, "/bridge", nullptr, nullptr, handle_ws, nullptr, nullptr);
  soup_server_add_handler(server, nullptr, handle_http, nullptr, nullptr);
  GError* error = nullptr;
  if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
    std::cerr << "Écoute impossible : " << error->message << "\n";
    return 1;
  }
  GSList* uris = soup_server_get_uris(server);
  guint port = g_uri_get_port(static_cast<GUri*>(uris->data));
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  Json ready{{"mcp", host.app->state<Mcp>().port()},
             {"port", port},
             {"token", host.token},
             {"url", "http://127.0.0.1:" + std::to_string(port) + "/index.html?t=" + host.token}};
  {
    auto& pages = host.app->state<Pages>();
    std::lock_guard lock(pages.mutex);
    pages.address_form = "http://{id}.pageweb.localhost:" + std::to_string(port) + "/";
  }
  apercu::set_quicklook_base("http://qlpreview.localhost:" + std::to_string(port) + "/");
  std::cout << "TARNEL_TEST_HOST " << to_json_text(ready) << std::endl;

  // SIGTERM (how the tests stop the host) ends the panel runs as the program
  // does, then the host ends by the signal.
  g_unix_signal_add(SIGTERM, [](gpointer) -> gboolean {
    end_child_processes();
    std::signal(SIGTERM, SIG_DFL);
    std::raise(SIGTERM);
    return G_SOURCE_REMOVE;
  }, nullptr);

  host.loop = g_main_loop_new(nullptr, FALSE);
  g_main_loop_run(host.loop);
  return host.exit_code;
}
