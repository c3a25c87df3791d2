#include "shell/bridge.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

#include "lib/json.hpp"
#include "lib/json_runs.hpp"
#include "shell/app_scheme.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/page_files.hpp"

namespace tarnel::shell {
namespace {

// Long texts of a reply up to this size in all cross as strings of the
// reply; longer ones wait, and go in pieces.
constexpr std::size_t kInlineTextBytes = 1024 * 1024;
constexpr std::size_t kFirstPartBytes = 256 * 1024;
// Pieces cross as strings of their replies.
constexpr std::size_t kPartBytes = kInlineTextBytes;
constexpr guint kTextWaitSeconds = 60;
// Bytes of a long listing's run of elements in one piece; the first, which
// the reply carries, is short: it holds a view's first rows, and the rows
// show sooner the less there is to cut, copy and parse before them.
constexpr std::size_t kFirstListingRun = 32 * 1024;
constexpr std::size_t kListingRun = 256 * 1024;

// Long texts of replies waiting for the bridge's world to take them in
// pieces, by their random name: only for the page that asked (its view,
// while it shows that page), dropped once taken whole, when that page is
// replaced or its window goes, or when not all taken within a minute.
// A long listing's text waits the same way, cut into runs of elements as
// they are taken, one run a piece.
struct WaitingText {
  std::string bytes;
  std::size_t at = 0;
  std::optional<JsonArrayCutter> listing;
  WebKitWebView* view;
  unsigned generation;
  guint expiry;
};
std::map<std::string, WaitingText> g_texts;

void drop_text(std::map<std::string, WaitingText>::iterator it, bool expired = false) {
  if (!expired) g_source_remove(it->second.expiry);
  g_texts.erase(it);
}

std::string keep_text(std::string bytes, WebKitWebView* view, unsigned generation,
                      std::optional<JsonArrayCutter> listing = std::nullopt) {
  auto name = unguessable_name();
  guint expiry = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, kTextWaitSeconds,
      [](gpointer key) -> gboolean {
        auto it = g_texts.find(*static_cast<std::string*>(key));
        if (it != g_texts.end()) drop_text(it, true);
        return G_SOURCE_REMOVE;
      },
      new std::string(name), [](gpointer key) { delete static_cast<std::string*>(key); });
  g_texts[name] = WaitingText{std::move(bytes), 0, std::move(listing), view, generation, expiry};
  return name;
}

class ScriptReply : public ReplySink {
 public:
  ScriptReply(WebKitScriptMessageReply* reply, JSCContext* js, GtkShell* shell, WebWindow* window)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))), shell_(shell) {
    g_weak_ref_init(&view_, window ? window->view() : nullptr);
    if (window) generation_ = window->page_generation();
  }
  ~ScriptReply() override {
    g_weak_ref_clear(&view_);
    webkit_script_message_reply_unref(reply_);
    g_object_unref(js_);
  }

  // The value itself crosses the reply, read from its JSON text once here:
  // the page gets it without a parse of its own.
  void resolve(const std::string& json) override {
    if (JSCValue* value = from_json(json)) send_value(value);
  }

  // A value with long texts (a file's content). Up to a megabyte in all,
  // each becomes a string of the value straight from its UTF-8 bytes.
  // Longer ones wait: the envelope names them and their sizes, the value
  // holding null in their place, and gives the name under which each waits
  // ({ok, texts: [[key, size], ...], fetch: [name, ...], value}). The
  // bridge's world takes each in pieces (kTextPart) and hands the page their
  // bytes as they come, so the page may show a long text's first lines
  // before its end is in. A reply's long string crosses to the page whole,
  // copied several times on its way (a 20 MiB text: the page sees nothing
  // of it for most of a second); an answer of the app scheme comes slower
  // still (1.5 s for 20 MiB), blocking the page's main thread for long
  // stretches as it comes.
  void resolve_value(Json value) override {
    auto texts = take_long_texts(value, kLongTextBytes);
    std::size_t total = 0;
    for (const auto& t : texts) total += t.bytes.size();
    if (texts.empty()) {
      resolve(to_json_text(value));
      return;
    }
    if (total <= kInlineTextBytes) {
      JSCValue* v = from_json(to_json_text(value));
      if (!v) return;
      for (auto& t : texts) set(v, t.key.c_str(), string_of(std::move(t.bytes)));
      send_value(v);
      return;
    }
    WebKitWebView* view = page_view();
    if (!view) {
      reject("Page remplacée");
      return;
    }
    Json list = Json::array();
    Json names = Json::array();
    for (auto& t : texts) {
      list.push_back(Json::array({t.key, t.bytes.size()}));
      names.push_back(keep_text(std::move(t.bytes), view, generation_));
    }
    g_object_unref(view);
    JSCValue* v = from_json(to_json_text(Json{{"ok", true}, {"texts", list}, {"fetch", names}, {"value", value}}));
    if (v) send(v);
  }

  // A long listing, or any answer of many values (the dispatcher makes
  // their text), crosses as its text, which the page parses: the reply and
  // the bridge's port copy a tree of values node by node into the page's
  // process and again into its world, many times slower than the parse for
  // thousands of small records (30,000 clients: seconds without a frame).
  // A list goes in
  // runs of whole elements: the reply holds the first, short
  // ({ok, json, more}), the rest of the text waits under the name in "more"
  // and the bridge's world takes the next runs one by one (kListingPart),
  // each cut as it is asked for and handed to the page as it comes; the
  // page shows a folder's first rows before its last run is even cut.
  //
  // An object whose last member is a long list (an import's answer, its
  // clients) sends that list in runs the same way, with the rest of the
  // object, the list emptied, as "head" and the member's name (its JSON
  // text) as "key": the page puts the list back in its place.
  void resolve_text(std::string json) override {
    std::string head, key;
    std::size_t at = 0;
    if (auto tail = trailing_list(json); tail && tail->end - tail->begin > kFirstListingRun) {
      key = tail->key;
      at = tail->begin;
      head = json.substr(0, tail->begin) + "[]" + json.substr(tail->end);
      json = json.substr(tail->begin, tail->end - tail->begin);
    }
    JsonArrayCutter runs(std::move(json));
    std::string first = runs.next(kFirstListingRun);
    WebKitWebView* view = runs.done() ? nullptr : page_view();
    JSCValue* v = envelope(true);
    if (!view) {
      // One run, or a page that is gone: the whole text.
      std::string whole = key.empty() ? runs.text() : head.substr(0, at) + runs.text() + head.substr(at + 2);
      set(v, "json", jsc_value_new_string(js_, whole.c_str()));
      send(v);
      return;
    }
    set(v, "json", jsc_value_new_string(js_, first.c_str()));
    set(v, "more", jsc_value_new_string(js_, keep_text({}, view, generation_, std::move(runs)).c_str()));
    if (!key.empty()) {
      set(v, "head", jsc_value_new_string(js_, head.c_str()));
      set(v, "key", jsc_value_new_string(js_, key.c_str()));
    }
    g_object_unref(view);
    send(v);
  }

  // Raw bytes do not cross the reply as an ArrayBuffer: the bridge fetches
  // them once from the app scheme and hands the ArrayBuffer to the page.
  void resolve_bytes(std::vector<std::uint8_t> bytes) override {
    JSCValue* v = envelope(true);
    set(v, "fetch", jsc_value_new_string(js_, stash_bytes(std::move(bytes)).c_str()));
    send(v);
  }

  void reject(const std::string& text) override {
    JSCValue* v = envelope(false);
    set(v, "error", jsc_value_new_string(js_, text.c_str()));
    send(v);
  }

 private:
  // A string of the page's engine made from UTF-8 bytes, which it takes over.
  JSCValue* string_of(std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* b = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                           [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
    JSCValue* v = jsc_value_new_string_from_bytes(js_, b);
    g_bytes_unref(b);
    return v;
  }

  // The value of a JSON text, or null after rejecting the request.
  JSCValue* from_json(const std::string& json) {
    JSCValue* value = jsc_value_new_from_json(js_, json.c_str());
    if (JSCException* e = jsc_context_get_exception(js_)) {
      std::string why = jsc_exception_get_message(e) ? jsc_exception_get_message(e) : "";
      jsc_context_clear_exception(js_);
      if (value) g_object_unref(value);
      reject("Réponse illisible : " + why);
      return nullptr;
    }
    if (!value) reject("Réponse illisible");
    return value;
  }
  // Sends `value` (taken over) as a success.
  void send_value(JSCValue* value) {
    JSCValue* v = envelope(true);
    set(v, "value", value);
    send(v);
  }
  JSCValue* envelope(bool ok) {
    JSCValue* v = jsc_value_new_object(js_, nullptr, nullptr);
    set(v, "ok", jsc_value_new_boolean(js_, ok));
    return v;
  }
  static void set(JSCValue* obj, const char* key, JSCValue* value) {
    jsc_value_object_set_property(obj, key, value);
    g_object_unref(value);
  }
  void send(JSCValue* v) {
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
  }

  // The view of the page that asked (a new reference), while that page is
  // still the one shown; null once it was replaced or its window went.
  WebKitWebView* page_view() {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
    WebWindow* w = view && shell_ ? shell_->find(view) : nullptr;
    if (w && w->page_generation() == generation_) return view;
    if (view) g_object_unref(view);
    return nullptr;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
  GtkShell* shell_;
  GWeakRef view_;
  unsigned generation_ = 0;
};

gboolean on_message(WebKitUserContentManager* content, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer shell_ptr) {
  auto& shell = *static_cast<GtkShell*>(shell_ptr);
  WebWindow* window = shell.find(content);
  JSCContext* js = jsc_value_get_context(value);
  auto sink = script_reply(reply, js, &shell, window);
  // Requests come only from the app's own top-level page: the handler lives in
  // a world that only the top frame's bridge script has, and the page shown
  // must be one of the app's.
  if (!window || !window->shows_app_page() || !jsc_value_is_string(value)) {
    sink->reject("Requête refusée");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  std::string s(text ? text : "");
  g_free(text);
  // Nothing may unwind into WebKit's C frames.
  try {
    shell.on_page_message(*window, s, std::move(sink));
  } catch (const std::exception& e) {
    g_printerr("tarnel : message de la page non traité : %s\n", e.what());
  }
  return TRUE;
}

std::string scheme_of(const char* uri) {
  const char* colon = uri ? std::strchr(uri, ':') : nullptr;
  if (!colon) return {};
  std::string s(uri, colon);
  for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// Schemes a frame of the app page may load: the app itself, and what the
// page's previews use.
bool frame_scheme_allowed(const std::string& scheme) {
  return scheme == kAppScheme || scheme == "about" || scheme == "blob" || scheme == "data" ||
         scheme == "qlpreview" || scheme == "pageweb";
}

// "about:blank" is refused: the top frame could load it (a load of no
// answer, which replaces the page at once) and no frame needs it; a frame's
// own text comes as "about:srcdoc", and its in-page links as anchors of it.
bool about_allowed(const char* uri) {
  return g_strcmp0(uri, "about:srcdoc") == 0 || g_str_has_prefix(uri, "about:srcdoc#");
}

void refuse(WebKitPolicyDecision* decision, const char* uri) {
  g_printerr("tarnel : navigation refusée : %s\n", uri ? uri : "");
  webkit_policy_decision_ignore(decision);
}

gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer shell_ptr) {
  auto& shell = *static_cast<GtkShell*>(shell_ptr);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The top frame shows only the app: a page of another scheme that frames
    // may load ("about:blank", previews) never replaces it.
    // Frames never show one of the app's pages: a frame's load of an app
    // address (a previewed page's script setting its location to the page's
    // own address and an anchor, a link resolved against it) looks like an
    // anchor of the page shown when its navigation is asked about, but only
    // the top frame's is the same document, and that one has no answer.
    auto* answer = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(answer));
    bool app = uri && g_str_has_prefix(uri, kAppOrigin);
    if (webkit_response_policy_decision_is_main_frame_main_resource(answer) != app) {
      refuse(decision, uri);
      return TRUE;
    }
    return FALSE;  // default handling
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string scheme = scheme_of(uri);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second browser window: a link a user clicked in a frame opens outside.
    if (uri && page::is_external_scheme(uri) && webkit_navigation_action_is_user_gesture(action)) {
      shell.open_uri(uri);
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (scheme == kAppScheme) {
    // Only the top frame shows the app's pages, and only those the shell
    // loads: a reload, a page's own navigation or history step is refused
    // before anything is unloaded.
    WebWindow* w = shell.find(view);
    if (!g_str_has_prefix(uri, kAppOrigin) || !w ||
        !w->navigation_allowed(uri, webkit_navigation_action_get_navigation_type(action))) {
      refuse(decision, uri);
      return TRUE;
    }
  } else if (!frame_scheme_allowed(scheme) || (scheme == "about" && !about_allowed(uri))) {
    refuse(decision, uri);
    return TRUE;
  }
  webkit_policy_decision_use(decision);
  return TRUE;
}

// The top-level page must stay one of the app's: frames may show previews,
// the window itself never does.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer shell_ptr) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri && !g_str_has_prefix(uri, kAppOrigin)) {
    g_warning("page hors de l'application refusée : %s", uri);
    webkit_web_view_stop_loading(view);
    if (WebWindow* w = static_cast<GtkShell*>(shell_ptr)->find(view)) w->load(w->page_file().empty() ? "index.html" : w->page_file());
  }
}

}  // namespace

void send_text_part(WebWindow& window, const Json& args, ReplySink& reply) {
  auto it = args.is_object() && args.contains("name") && args["name"].is_string()
                ? g_texts.find(args["name"].get<std::string>())
                : g_texts.end();
  if (it == g_texts.end() || it->second.view != window.view() ||
      it->second.generation != window.page_generation()) {
    reply.reject("Texte introuvable");
    return;
  }
  auto& t = it->second;
  // A short first piece, for the page's first lines; a piece ends before a
  // character's continuation bytes.
  std::size_t end = std::min(t.bytes.size(), t.at + (t.at == 0 ? kFirstPartBytes : kPartBytes));
  while (end > t.at && end < t.bytes.size() && (static_cast<unsigned char>(t.bytes[end]) & 0xC0) == 0x80) --end;
  Json piece{{"text", t.bytes.substr(t.at, end - t.at)}};
  t.at = end;
  if (t.at == t.bytes.size()) drop_text(it);
  reply.resolve_value(std::move(piece));
}

void send_listing_part(WebWindow& window, const Json& args, ReplySink& reply) {
  auto it = args.is_object() && args.contains("name") && args["name"].is_string()
                ? g_texts.find(args["name"].get<std::string>())
                : g_texts.end();
  if (it == g_texts.end() || it->second.view != window.view() ||
      it->second.generation != window.page_generation() || !it->second.listing || it->second.listing->done()) {
    reply.reject("Liste introuvable");
    return;
  }
  auto& listing = *it->second.listing;
  Json piece{{"json", listing.next(kListingRun)}, {"last", listing.done()}};
  if (listing.done()) drop_text(it);
  reply.resolve_value(std::move(piece));
}

void drop_texts(WebKitWebView* view) {
  for (auto it = g_texts.begin(); it != g_texts.end();) {
    auto here = it++;
    if (here->second.view == view) drop_text(here);
  }
}

std::unique_ptr<ReplySink> script_reply(WebKitScriptMessageReply* reply, JSCContext* js, GtkShell* shell,
                                        WebWindow* window) {
  return std::make_unique<ScriptReply>(reply, js, shell, window);
}

void install_bridge(WebKitUserContentManager* content, const std::string& label) {
  const char* allow[] = {"tarnel://app/*", nullptr};
  std::string main_world = "const __tarnelLabel = " + to_json_text(label) + ";\n" +
                           page::bridge_core_js() + "\n" + page::host_script("window_main.js");
  WebKitUserScript* s1 = webkit_user_script_new(main_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  std::string world = page::link_rule_js() + "\n" + page::host_script("pull_texts.js") + "\n" +
                      page::host_script("window_world.js");
  WebKitUserScript* s2 = webkit_user_script_new_for_world(
      world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kBridgeWorld, allow, nullptr);
  // Frames of any address the window lets them show.
  WebKitUserScript* s3 = webkit_user_script_new_for_world(
      page::host_script("frame_pointer.js").c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFramePointerWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, s1);
  webkit_user_content_manager_add_script(content, s2);
  webkit_user_content_manager_add_script(content, s3);
  webkit_user_script_unref(s1);
  webkit_user_script_unref(s2);
  webkit_user_script_unref(s3);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, kBridgeWorld);
  webkit_user_content_manager_register_script_message_handler_in_world(content, kFramePointerHandler,
                                                                       kFramePointerWorld);
}

void connect_bridge(GtkShell& shell, WebWindow& window) {
  std::string signal = std::string("script-message-with-reply-received::") + kHandlerName;
  WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(window.view());
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), &shell);
  // A release a sub-frame saw: the page had the click, as when the top
  // page reports one.
  std::string frames = std::string("script-message-received::") + kFramePointerHandler;
  g_signal_connect(content, frames.c_str(), G_CALLBACK(+[](WebKitUserContentManager* content, gpointer, gpointer shell) {
    if (WebWindow* w = static_cast<GtkShell*>(shell)->find(content)) w->input_order().release_seen();
  }), &shell);
}

void guard_navigation(GtkShell& shell, WebWindow& window) {
  g_signal_connect(window.view(), "decide-policy", G_CALLBACK(on_decide_policy), &shell);
  g_signal_connect(window.view(), "load-changed", G_CALLBACK(on_load_changed), &shell);
}

}  // namespace tarnel::shell
