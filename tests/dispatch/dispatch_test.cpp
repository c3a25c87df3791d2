// The dispatcher: names, argument extraction, the two shapes and the replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "lib/main_thread.hpp"
#include "test_support.hpp"

using namespace tarnel;
using tarnel::test::Harness;

namespace {

// A row with one argument of each kind; its body echoes what it received.
void add_probe_rows(CommandTable& t, std::atomic<int>& runs) {
  // The body reads page arguments by index, and the shell argument "app" takes no index: 0 is id,
  // 1 is cols, 2 is path, 3 is dir, and so on up to 8 for conn. Adding or moving a page parameter
  // shifts every index after it.
  std::vector<Param> params = {
      Param::page("id", "u32"),      Param::shell("app"),          Param::page("cols", "u16"),
      Param::page("path", "s"),      Param::page("dir", "?s"),     Param::page("env", "map"),
      Param::page("names", "[s]"),   Param::page("size", "u64"),   Param::page("fin", "b"),
      Param::page("conn", "?u32"),
  };
  // The count of bodies run lets the tests show that a rejected request never reached its body.
  auto body = [&runs](Call& c) -> Result {
    ++runs;
    Json out = Json::object();
    out["id"] = c.args.uint(0);
    out["cols"] = c.args.uint(1);
    out["path"] = c.args.text(2);
    // A missing or null "dir" makes has(3) false, so the echo gives null rather than calling text
    // on an absent value.
    out["dir"] = c.args.has(3) ? Json(c.args.text(3)) : Json(nullptr);
    out["env"] = c.args.raw(4);
    out["names"] = c.args.texts(5);
    out["size"] = c.args.uint(6);
    out["fin"] = c.args.flag(7);
    // "conn" goes back through raw, so when good_args leaves it out the reply shows "conn":null.
    out["conn"] = c.args.raw(8);
    return out;
  };
  // One parameter list and one body are registered under all three shapes, so any difference in
  // results comes from the shape alone.
  t.add({"t_sync", params, Shape::Sync, body});
  t.add({"t_async", params, Shape::Async, body});
  t.add({"t_pool", params, Shape::AsyncPool, body});
  // With no parameters, t_void accepts empty argument text or "null" as an empty object.
  t.add({"t_void", {}, Shape::Sync, [](Call&) -> Result { return Json(nullptr); }});
  t.add({"t_bytes", {}, Shape::Async, [](Call&) -> Result {
           return Bytes{{0, 1, 2, 255}};
         }});
  // A plain exception's message ends up inside the rejection text, as the "boom" check shows.
  t.add({"t_throw", {}, Shape::Async, [](Call&) -> Result {
           throw std::runtime_error("boom");
         }});
  // A CommandError's text comes back as the whole error, unwrapped: the test expects exactly
  // "CONFLIT".
  t.add({"t_marker", {}, Shape::Sync, [](Call&) -> Result { throw CommandError("CONFLIT"); }});
}

// "size" is 2^64-1, so a u64 must keep its full range through extraction. "conn" is left out so
// that optional parameters are also tested when missing.
Json good_args() {
  return Json::parse(R"({"id":7,"cols":80,"path":"/tmp/a","dir":null,"env":{},"names":["a"],
                         "size":18446744073709551615,"fin":true})");
}

class Dispatch : public ::testing::Test {
 protected:
  // The rows are added to this test's harness before any call, and runs starts at zero for each
  // test.
  void SetUp() override { add_probe_rows(h.app.commands(), runs); }
  Harness h;
  std::atomic<int> runs{0};
};

TEST_F(Dispatch, GoodArgumentsReachTheBodyInEveryShape) {
  for (const char* name : {"t_sync", "t_async", "t_pool"}) {
    auto o = h.call(name, good_args());
    ASSERT_TRUE(o.ok) << name << ": " << o.error;
    EXPECT_EQ(o.json,
              R"({"id":7,"cols":80,"path":"/tmp/a","dir":null,"env":{},"names":["a"],)"
              R"("size":18446744073709551615,"fin":true,"conn":null})")
        << name;
    EXPECT_EQ(o.replies, 1);
    // This holds even for t_pool: the body may run elsewhere, but the reply is delivered on the
    // main thread.
    EXPECT_TRUE(o.on_main_thread) << name;
  }
}

struct BadCase {
  const char* what;
  // A patch value of "__remove__" erases the key instead of setting it (see the merge loop).
  const char* patch;      // merged into the good arguments
  const char* key;        // the key the error must name ("" when none)
};

TEST_F(Dispatch, BadArgumentsFailNamingCommandAndFirstKey) {
  // Two cases pin down the order of checks. In the one with cols 65535, that value is in the u16
  // range, so the error must name id. In the "two wrong" case, fin comes first in the patch, but
  // id is declared first, so id is named.
  const BadCase cases[] = {
      {"missing key", R"({"path":"__remove__"})", "path"},
      {"null for text", R"({"path":null})", "path"},
      {"number for text", R"({"path":5})", "path"},
      {"u16 over range", R"({"cols":70000})", "cols"},
      {"u16 at max passes elsewhere, u32 negative", R"({"cols":65535,"id":-1})", "id"},
      {"fraction", R"({"id":1.5})", "id"},
      {"integral float", R"({"id":2.0})", "id"},
      {"u32 over range", R"({"id":4294967296})", "id"},
      {"u64 beyond 64 bits", R"({"size":18446744073709551616})", "size"},
      {"negative u64", R"({"size":-3})", "size"},
      {"flag as number", R"({"fin":1})", "fin"},
      {"flag as text", R"({"fin":"true"})", "fin"},
      {"optional text of wrong type", R"({"dir":3})", "dir"},
      {"text map missing", R"({"env":"__remove__"})", "env"},
      {"text map with a number", R"({"env":{"A":1}})", "env"},
      {"text map as array", R"({"env":[]})", "env"},
      {"list with a number", R"({"names":["a",2]})", "names"},
      {"list as text", R"({"names":"a"})", "names"},
      {"two wrong: first in declaration order", R"({"fin":3,"id":"x"})", "id"},
      {"optional u32 negative", R"({"conn":-1})", "conn"},
  };
  for (const auto& c : cases) {
    // Each case runs through both the sync and the async shape, to show both reject it the same
    // way before any body runs.
    for (const char* name : {"t_sync", "t_async"}) {
      Json args = good_args();
      Json patch = Json::parse(c.patch);
      for (auto& [k, v] : patch.items()) {
        if (v.is_string() && v.get<std::string>() == "__remove__") args.erase(k);
        else args[k] = v;
      }
      // The snapshot of runs is compared after the reply to prove the body was skipped.
      int before = runs;
      auto o = h.call(name, args);
      ASSERT_TRUE(o.done) << c.what;
      EXPECT_FALSE(o.ok) << c.what << " (" << name << ") passed";
      EXPECT_EQ(o.replies, 1) << c.what;
      EXPECT_NE(o.error.find(name), std::string::npos) << c.what << ": " << o.error;
      // The key must appear inside guillemets with a space on each side, e.g. « path ».
      EXPECT_NE(o.error.find(std::string("« ") + c.key + " »"), std::string::npos)
          << c.what << ": " << o.error;
      EXPECT_EQ(runs, before) << c.what << ": the body ran";
    }
  }
}

// The text before " : " names the command, which differs between t_sync and t_async. Only the part
// from " : " on is compared, e.g. the complaint about cols 70000.
TEST_F(Dispatch, SyncAndAsyncGiveTheSameExtractionText) {
  Json args = good_args();
  args["cols"] = 70000;
  auto s = h.call("t_sync", args);
  auto a = h.call("t_async", args);
  EXPECT_EQ(s.error.substr(s.error.find(" : ")), a.error.substr(a.error.find(" : ")));
}

// An unknown key is ignored, a missing optional "dir" is accepted, and "conn" at the u32 maximum
// 4294967295 is accepted and echoed back.
TEST_F(Dispatch, ExtraKeysAreIgnoredAndOptionalMayBeMissingOrNull) {
  Json args = good_args();
  args["unexpected"] = {1, 2, 3};
  args.erase("dir");
  auto o = h.call("t_sync", args);
  ASSERT_TRUE(o.ok) << o.error;
  args["dir"] = "/x";
  args["conn"] = 4294967295u;
  auto p = Json::parse(h.call("t_sync", args).json);
  EXPECT_EQ(p["dir"], "/x");
  EXPECT_EQ(p["conn"], 4294967295u);
}

// Names match exactly: a different case, a trailing space or the empty name is unknown. The error
// equals unknown_command_text(name), and the body never runs.
TEST_F(Dispatch, UnknownNamesAreNotHandled) {
  for (const char* name : {"nope", "T_SYNC", "App_quit", "", "t_sync "}) {
    int before = runs;
    auto o = h.call(name, good_args());
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.error, unknown_command_text(name));
    EXPECT_NE(o.error.find(name), std::string::npos);
    EXPECT_EQ(runs, before);
  }
}

TEST_F(Dispatch, MalformedRequestsGetOneClearError) {
  struct {
    const char* what;
    const char* name;
    const char* text;
    const char* expect;
  } cases[] = {
      {"array instead of object", "t_sync", "[1,2]", "objet JSON"},
      {"number instead of object", "t_async", "42", "objet JSON"},
      {"text instead of object", "t_void", "\"x\"", "objet JSON"},
      {"broken JSON", "t_sync", "{\"id\":", "JSON invalide"},
      {"invalid UTF-8 in a string", "t_sync", "{\"path\":\"\xff\xfe\"}", "JSON invalide"},
      {"lone surrogate", "t_sync", R"({"path":"\ud800"})", "JSON invalide"},
      {"unknown name with bad JSON", "zzz", "{", "Commande inconnue"},
  };
  // The name is checked before the JSON is parsed: "zzz" with "{" gets "Commande inconnue", not
  // "JSON invalide".
  for (const auto& c : cases) {
    auto o = h.call_text(c.name, c.text);
    EXPECT_TRUE(o.done) << c.what;
    EXPECT_FALSE(o.ok) << c.what;
    EXPECT_EQ(o.replies, 1) << c.what;
    EXPECT_NE(o.error.find(c.expect), std::string::npos) << c.what << ": " << o.error;
  }
  // No arguments at all is an empty object.
  EXPECT_TRUE(h.call_text("t_void", "").ok);
  // "null" also counts as no arguments for a command without parameters.
  EXPECT_TRUE(h.call_text("t_void", "null").ok);
}

TEST_F(Dispatch, ResultsNullBytesAndErrors) {
  auto v = h.call("t_void");
  EXPECT_TRUE(v.ok);
  EXPECT_EQ(v.json, "null");

  // A Bytes result resolves through the bytes path, keeping each value 0 to 255.
  auto b = h.call("t_bytes");
  ASSERT_TRUE(b.ok);
  EXPECT_TRUE(b.is_bytes);
  EXPECT_EQ(b.bytes, (std::vector<std::uint8_t>{0, 1, 2, 255}));

  auto t = h.call("t_throw");
  EXPECT_FALSE(t.ok);
  EXPECT_EQ(t.replies, 1);
  EXPECT_NE(t.error.find("boom"), std::string::npos);

  auto m = h.call("t_marker");
  EXPECT_EQ(m.error, "CONFLIT");
}

// 200 requests alternate between t_async and t_pool. The sink counts every kind of reply, so a
// duplicate or a missing reply changes the total.
TEST_F(Dispatch, ManyAsyncRequestsEachGetOneReply) {
  std::vector<std::shared_ptr<test::Outcome>> outs;
  int n = 200;
  std::atomic<int> replies{0};
  struct Sink : ReplySink {
    std::atomic<int>& n;
    explicit Sink(std::atomic<int>& n) : n(n) {}
    void resolve(const std::string&) override { ++n; }
    void resolve_bytes(std::vector<std::uint8_t>) override { ++n; }
    void reject(const std::string&) override { ++n; }
  };
  for (int i = 0; i < n; ++i) {
    Json args = good_args();
    args["id"] = i;
    // dispatch_command returns true once the name is handled. The reply arrives later, through the
    // sink.
    ASSERT_TRUE(dispatch_command(h.app, i % 2 ? "t_async" : "t_pool", args, WindowRef{},
                                 std::make_unique<Sink>(replies)));
  }
  EXPECT_TRUE(test::pump_until([&] { return replies == n; }));
  // Pumping 50 ms longer gives any second reply time to arrive before the total is checked again.
  test::pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(replies, n);
}

TEST_F(Dispatch, TicketsFollowTheOrderOfDispatchAndAFailingOneRunsNoBody) {
  // The body answers the ticket it received; the ticket refuses odd ids.
  std::atomic<std::uint64_t> counter{0};
  auto body = [this](Call& c) -> Result {
    ++runs;
    return Json(c.ticket);
  };
  // The ticket runs at dispatch, on the calling thread, in dispatch order. It rejects odd ids with
  // "impair", so 20 of the 40 requests get tickets 1 to 20.
  auto ticket = [&counter](const Args& a) -> std::uint64_t {
    if (a.uint(0) % 2) throw CommandError("impair");
    return ++counter;
  };
  h.app.commands().add({"t_ticket_pool", {Param::page("id", "u32")}, Shape::AsyncPool, body, ticket});
  h.app.commands().add({"t_ticket_sync", {Param::page("id", "u32")}, Shape::Sync, body, ticket});
  std::vector<std::shared_ptr<test::Outcome>> outs;
  struct Sink : ReplySink {
    std::shared_ptr<test::Outcome> o;
    explicit Sink(std::shared_ptr<test::Outcome> o) : o(std::move(o)) {}
    void resolve(const std::string& json) override {
      o->ok = true;
      o->json = json;
      o->done = true;
    }
    void resolve_bytes(std::vector<std::uint8_t>) override { o->done = true; }
    void reject(const std::string& text) override {
      o->error = text;
      o->done = true;
    }
  };
  for (int i = 0; i < 40; ++i) {
    outs.push_back(std::make_shared<test::Outcome>());
    // Every fifth request (i = 0, 5, 10, …) goes to the sync row. Tickets are numbered across both
    // rows.
    ASSERT_TRUE(dispatch_command(h.app, i % 5 ? "t_ticket_pool" : "t_ticket_sync", {{"id", static_cast<unsigned>(i)}}, WindowRef{},
                                 std::make_unique<Sink>(outs.back())));
  }
  // Numbered as dispatched, before any pool thread ran a body.
  EXPECT_EQ(counter, 20u);
  ASSERT_TRUE(test::pump_until([&] { return std::all_of(outs.begin(), outs.end(), [](auto& o) { return o->done; }); }));
  std::uint64_t want = 0;
  // Even ids receive tickets in order: i = 0 gets 1, i = 2 gets 2, …, i = 38 gets 20.
  for (int i = 0; i < 40; ++i) {
    if (i % 2) {
      EXPECT_EQ(outs[i]->error, "impair") << i;
    } else {
      ASSERT_TRUE(outs[i]->ok) << i << ": " << outs[i]->error;
      EXPECT_EQ(outs[i]->json, std::to_string(++want)) << i;
    }
  }
  // 20 bodies ran, one per even id. A ticket that threw started no body.
  EXPECT_EQ(runs, 20);
  // Bad arguments are answered at dispatch too, naming the key.
  auto bad = h.call("t_ticket_pool", {{"id", "x"}});
  EXPECT_NE(bad.error.find("« id »"), std::string::npos) << bad.error;
  EXPECT_EQ(counter, 20u);
}

TEST_F(Dispatch, QueuedRequestsRunOneAtATimeInTheOrderDispatched) {
  std::mutex mutex;
  std::vector<unsigned> order;
  std::atomic<int> running{0};
  std::atomic<int> overlapped{0};
  auto body = [&](Call& c) -> Result {
    // overlapped counts each time a body starts while another is still running.
    if (++running > 1) ++overlapped;
    // Long enough for a pool to start the next requests meanwhile.
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (c.args.uint(0) % 3)));
    {
      std::lock_guard lock(mutex);
      order.push_back(static_cast<unsigned>(c.args.uint(0)));
    }
    --running;
    return Json(nullptr);
  };
  // Both names are put in the queue "t-order", so their requests share one queue. The 100 requests
  // alternate names yet must finish in id order.
  h.app.commands().add(in_queue("t-order", {"t_queued", {Param::page("id", "u32")}, Shape::AsyncPool, body}));
  h.app.commands().add(in_queue("t-order", {"t_queued_too", {Param::page("id", "u32")}, Shape::AsyncPool, body}));
  std::vector<std::shared_ptr<test::Outcome>> outs;
  for (unsigned i = 0; i < 100; ++i) {
    outs.push_back(h.send(i % 2 ? "t_queued" : "t_queued_too", {{"id", i}}));
  }
  ASSERT_TRUE(test::pump_until([&] { return std::all_of(outs.begin(), outs.end(), [](auto& o) { return o->done; }); }));
  std::vector<unsigned> want(100);
  for (unsigned i = 0; i < 100; ++i) want[i] = i;
  EXPECT_EQ(order, want);
  EXPECT_EQ(overlapped, 0);
  for (auto& o : outs) {
    EXPECT_TRUE(o->ok) << o->error;
    EXPECT_TRUE(o->on_main_thread);
  }
  // A queue is for work off the main thread only.
  EXPECT_THROW(h.app.commands().add(in_queue("t-order", {"t_queued_sync", {}, Shape::Sync, body})),
               std::logic_error);
}

TEST_F(Dispatch, AWaitingQueueHoldsNeitherTheMainThreadNorOtherCommands) {
  // Shared with the bodies, which may outlive a failed case.
  struct Held {
    std::promise<void> release;
    // The shared future lets any number of bodies wait on the same release.
    std::shared_future<void> released{release.get_future().share()};
    std::atomic<int> started{0};
    std::once_flag freed;
    // call_once lets the explicit free and the Freer destructor both call this without setting the
    // promise twice.
    void free() {
      std::call_once(freed, [this] { release.set_value(); });
    }
  };
  auto held = std::make_shared<Held>();
  // Freer frees the held body when the test returns, even on an early ASSERT, so a pool thread is
  // not left waiting.
  struct Freer {
    std::shared_ptr<Held> held;
    ~Freer() { held->free(); }
  } freer{held};
  h.app.commands().add(in_queue("t-held", {"t_held", {Param::page("id", "u32")}, Shape::AsyncPool,
                                           [held](Call& c) -> Result {
                                             ++held->started;
                                             // Only id 1 blocks. Id 2 waits behind it in the same
                                             // queue, which is why started stays at 1.
                                             if (c.args.uint(0) == 1) held->released.wait();
                                             return Json(c.args.uint(0));
                                           }}));
  h.app.commands().add(in_queue("t-free", {"t_free", {}, Shape::AsyncPool, [](Call&) -> Result { return Json("free"); }}));
  auto first = h.send("t_held", {{"id", 1u}});
  auto second = h.send("t_held", {{"id", 2u}});
  // The queue's first body waits (as on a slow keyring); the main loop, the
  // pool and another queue go on meanwhile.
  auto pooled = h.send("t_pool", good_args());
  auto other = h.send("t_free");
  // A sync call finishes while the queue's body is blocked, so the main thread is not held.
  auto sync = h.call("t_sync", good_args());
  EXPECT_TRUE(sync.ok) << sync.error;
  EXPECT_TRUE(test::pump_until([&] { return pooled->done && other->done; }));
  EXPECT_TRUE(pooled->ok) << pooled->error;
  EXPECT_EQ(other->json, "\"free\"");
  EXPECT_FALSE(first->done) << first->error;
  EXPECT_FALSE(second->done);
  // One start shows the queue kept its second request back. It did not hand it to another pool
  // thread.
  EXPECT_EQ(held->started, 1);
  held->free();
  ASSERT_TRUE(test::pump_until([&] { return first->done && second->done; }));
  EXPECT_EQ(first->json, "1");
  EXPECT_EQ(second->json, "2");
  EXPECT_EQ(held->started, 2);
}

TEST(Events, ReachTheShellOnTheMainThreadInEmissionOrder) {
  Harness h;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads emit 50 events each, under the names ev0 to ev3.
    threads.emplace_back([&h, t] {
      for (int i = 0; i < 50; ++i) h.app.emit("ev" + std::to_string(t), Json(i));
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(test::pump_until([&] { return h.shell.events.size() == 200; }));
  int next[4] = {0, 0, 0, 0};
  for (auto& [name, payload] : h.shell.events) {
    // The third character of the name is the thread's digit. Order is checked within each thread's
    // events, not across threads.
    int t = name[2] - '0';
    EXPECT_EQ(payload, std::to_string(next[t]));
    ++next[t];
  }
}

TEST(AppQuit, SetsTheFlagThenExitsWithZero) {
  Harness h;
  EXPECT_FALSE(h.app.quitting());
  // app_quit answers null, sets the quitting flag, and exits the shell with code 0.
  EXPECT_EQ(h.ok("app_quit"), Json(nullptr));
  EXPECT_TRUE(h.app.quitting());
  ASSERT_TRUE(h.shell.exit_code.has_value());
  EXPECT_EQ(*h.shell.exit_code, 0);
}

TEST(States, TenObjectsInTheirOrderAndNoSecondOfAType) {
  Harness h;
  EXPECT_EQ(h.app.states().order(),
            (std::vector<std::string>{"Ptys", "Mcp", "Sftps", "SshTerms", "Ftps", "Pages",
                                      "PrintJob", "Opened", "Transfers", "Watch"}));
  struct Extra {};
  // A second state of the same type is refused with logic_error, even under the same name.
  h.app.states().add<Extra>("Extra");
  EXPECT_THROW(h.app.states().add<Extra>("Extra"), std::logic_error);
}

}  // namespace

TEST_F(Dispatch, AValueOfManyValuesGoesAsItsText) {
  // The body answers a list of `n` records of two fields: 1 + 3n values.
  auto body = [](Call& c) -> Result {
    Json list = Json::array();
    for (std::uint32_t i = 0; i < c.args.uint(0); ++i) list.push_back(Json{{"id", i}, {"name", "c" + std::to_string(i)}});
    return list;
  };
  h.app.commands().add({"t_many_pool", {Param::page("n", "u32")}, Shape::AsyncPool, body});
  h.app.commands().add({"t_many_sync", {Param::page("n", "u32")}, Shape::Sync, body});
  // Got records which sink method answered, the reply text, and whether it was on the main thread.
  struct Got {
    std::string how, json;
    bool main = false;
  };
  struct Sink : ReplySink {
    std::shared_ptr<Got> g;
    explicit Sink(std::shared_ptr<Got> g) : g(std::move(g)) {}
    void resolve(const std::string& json) override { take("resolve", json); }
    // Overriding resolve_text and resolve_value lets the test see which delivery path the
    // dispatcher chose.
    void resolve_text(std::string json) override { take("text", json); }
    void resolve_value(Json v) override { take("value", to_json_text(v)); }
    void resolve_bytes(std::vector<std::uint8_t>) override { take("bytes", ""); }
    void reject(const std::string& e) override { take("reject", e); }
    void take(const char* how, const std::string& json) {
      g->how = how;
      g->json = json;
      g->main = main_thread::is_current();
    }
  };
  struct {
    const char* name;
    std::uint32_t n;
    const char* how;
  } cases[] = {
      {"t_many_pool", 333, "value"},  // 1,000 values
      {"t_many_pool", 334, "text"},
      {"t_many_pool", 30000, "text"},
      {"t_many_sync", 30000, "text"},
  };
  for (const auto& c : cases) {
    auto got = std::make_shared<Got>();
    ASSERT_TRUE(dispatch_command(h.app, c.name, {{"n", c.n}}, WindowRef{}, std::make_unique<Sink>(got)));
    // The wait ends as soon as any sink method has filled in how.
    ASSERT_TRUE(test::pump_until([&] { return !got->how.empty(); })) << c.name << " " << c.n;
    EXPECT_EQ(got->how, c.how) << c.name << " " << c.n;
    EXPECT_TRUE(got->main);
    Json back = Json::parse(got->json);
    // The size and the last record show the whole list arrived, whichever path carried it.
    ASSERT_EQ(back.size(), c.n);
    EXPECT_EQ(back.back(), (Json{{"id", c.n - 1}, {"name", "c" + std::to_string(c.n - 1)}}));
  }
}
