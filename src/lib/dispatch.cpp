#include "lib/dispatch.hpp"

#include <exception>
#include <optional>

#include "lib/json_runs.hpp"
#include "lib/main_thread.hpp"
#include "lib/runtime.hpp"

namespace tarnel {
namespace {

// A result of more values than this in all (30 or so records of a dozen
// fields) is sent as its JSON text.
constexpr std::size_t kValuesAsText = 1000;

// Guarantees one reply per request, delivered on the main thread: a request
// dropped without an answer is rejected when its guard goes away.
class ReplyOnce {
 public:
  explicit ReplyOnce(std::unique_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
  ReplyOnce(ReplyOnce&&) = default;
  ~ReplyOnce() {
    if (sink_) reject("Commande interrompue sans réponse");
  }

  void send(Result result) {
    auto sink = take();
    if (!sink) return;
    // A value of many small values goes as its JSON text, made here: on the
    // thread of an asynchronous body rather than the main thread, and
    // handed over as text by a transport where a tree of values costs more
    // than the page's own parse (the window's bridge).
    if (auto* value = std::get_if<Json>(&result); value && holds_more_values(*value, kValuesAsText)) {
      result = JsonText{to_json_text(*value)};
    }
    main_thread::run_or_post([s = std::shared_ptr<ReplySink>(std::move(sink)),
                              r = std::move(result)]() mutable {
      if (auto* bytes = std::get_if<Bytes>(&r)) {
        s->resolve_bytes(std::move(bytes->data));
      } else if (auto* text = std::get_if<JsonText>(&r)) {
        s->resolve_text(std::move(text->text));
      } else {
        s->resolve_value(std::move(std::get<Json>(r)));
      }
    });
  }

  void reject(std::string text) {
    auto sink = take();
    if (!sink) return;
    main_thread::run_or_post([s = std::shared_ptr<ReplySink>(std::move(sink)),
                              t = std::move(text)] { s->reject(t); });
  }

 private:
  std::unique_ptr<ReplySink> take() { return std::move(sink_); }
  std::unique_ptr<ReplySink> sink_;
};

// Runs `step`; a failure becomes the request's answer. False after a failure.
template <class Step>
bool guarded(ReplyOnce& reply, Step&& step) {
  try {
    step();
    return true;
  } catch (const CommandError& e) {
    reply.reject(e.what());
  } catch (const std::exception& e) {
    reply.reject(std::string("Erreur interne : ") + e.what());
  } catch (...) {
    reply.reject("Erreur interne");
  }
  return false;
}

// A request read and numbered at dispatch: its arguments and ticket.
struct Numbered {
  Args args;
  std::uint64_t ticket = 0;
};

void run_command(App& app, const Command& cmd, const Json& args, const std::optional<Numbered>& numbered,
                 const WindowRef& window, ReplyOnce& reply) {
  guarded(reply, [&] {
    if (numbered) {
      Call call{app, window, numbered->args, numbered->ticket};
      reply.send(cmd.body(call));
      return;
    }
    Args a = extract_args(app.commands(), cmd, args);
    Call call{app, window, a};
    reply.send(cmd.body(call));
  });
}

// The print window shows a job built from file contents: it may only fetch
// that job and print it.
bool allowed_from(const WindowRef& window, const std::string& name) {
  if (window.label != "impression") return true;
  return name == "print_take" || name == "print_now";
}

}  // namespace

std::string unknown_command_text(const std::string& name) {
  return "Commande inconnue : " + name;
}

bool dispatch_command(App& app, const std::string& name, const Json& args, WindowRef window,
                      std::unique_ptr<ReplySink> sink) {
  const Command* cmd = app.commands().find(name);
  if (!cmd) return false;
  if (!allowed_from(window, name)) {
    ReplyOnce(std::move(sink)).reject("Commande refusée dans cette fenêtre : " + name);
    return true;
  }
  auto reply = std::make_shared<ReplyOnce>(std::move(sink));
  // A numbered command reads its arguments and takes its number now, in the
  // order the requests arrive.
  std::optional<Numbered> numbered;
  if (cmd->ticket && !guarded(*reply, [&] {
        Args a = extract_args(app.commands(), *cmd, args);
        auto ticket = cmd->ticket(a);
        numbered.emplace(Numbered{std::move(a), ticket});
      })) {
    return true;
  }
  if (cmd->shape == Shape::Sync) {
    run_command(app, *cmd, args, numbered, window, *reply);
    return true;
  }
  auto job = [&app, cmd, args = numbered ? Json() : args, numbered = std::move(numbered), window, reply]() {
    run_command(app, *cmd, args, numbered, window, *reply);
  };
  if (!cmd->queue.empty()) {
    serial_queue(cmd->queue).post(std::move(job));
  } else if (cmd->shape == Shape::AsyncPool) {
    blocking_pool().spawn(std::move(job));
  } else {
    task_runtime().spawn(std::move(job));
  }
  return true;
}

void dispatch_text(App& app, const std::string& name, const std::string& args_text,
                   WindowRef window, std::unique_ptr<ReplySink> sink) {
  if (!app.commands().find(name)) {
    sink->reject(unknown_command_text(name));
    return;
  }
  Json args;
  if (!args_text.empty()) {
    try {
      args = Json::parse(args_text);
    } catch (const std::exception&) {
      sink->reject(name + " : arguments illisibles (JSON invalide)");
      return;
    }
  }
  dispatch_command(app, name, args, std::move(window), std::move(sink));
}

}  // namespace tarnel
