#pragma once
// Commands of the page: the table rows, argument extraction and results.
//
// A row names the command, its arguments in declaration order (page keys and
// shell-supplied values), its shape and its body. Bodies take their page
// arguments from `Args` by position and either return a `Result` or throw
// `CommandError` with the text the page receives.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "lib/json.hpp"

namespace tarnel {

class App;

// The failure of a command: `text` reaches the page unchanged (a French
// sentence or an error marker such as "CONFLIT").
struct CommandError : std::runtime_error {
  explicit CommandError(const std::string& text) : std::runtime_error(text) {}
};

// A success: a JSON value (null when the body gives no value), raw bytes, or
// a JSON value already written as text (a long listing written entry by
// entry, without a tree of values in memory).
struct Bytes {
  std::vector<std::uint8_t> data;
};
struct JsonText {
  std::string text;
};
using Result = std::variant<Json, Bytes, JsonText>;

enum class Shape {
  Sync,       // on the main thread, before the reply
  Async,      // a task on the task runtime
  AsyncPool,  // a task whose work runs on the blocking pool
};

// Type of one page argument, written as in the command list:
//   s text, b flag, u16 u32 u64 unsigned integers, map text map,
//   Client Agent Source records; prefix "?" optional, "[...]" list.
struct ArgType {
  enum class Base { Text, Flag, U16, U32, U64, TextMap, Record };
  Base base = Base::Text;
  bool optional = false;
  bool list = false;
  std::string record;  // for Base::Record

  static ArgType parse(const std::string& form);
  std::string form() const;
};

// One parameter of a body: a page key, or a value the shell supplies
// ("app", "window", or a managed state's type name such as "Sftps").
struct Param {
  std::string key;   // empty for shell-supplied values
  std::string type;  // ArgType form, or the shell-supplied name

  static Param page(std::string key, std::string type) { return {std::move(key), std::move(type)}; }
  static Param shell(std::string name) { return {"", std::move(name)}; }
  bool from_page() const { return !key.empty(); }
};

// The calling window, as the shell reports it.
struct WindowRef {
  std::string label = "main";
  void* handle = nullptr;  // the shell's own window object, opaque to the core
};

// Page arguments after extraction, in declaration order (page keys only).
class Args {
 public:
  explicit Args(std::vector<Json> values) : values_(std::move(values)) {}
  const Json& raw(std::size_t i) const { return values_.at(i); }
  bool has(std::size_t i) const { return !values_.at(i).is_null(); }

  std::string text(std::size_t i) const { return values_.at(i).get<std::string>(); }
  std::optional<std::string> opt_text(std::size_t i) const {
    if (!has(i)) return std::nullopt;
    return text(i);
  }
  bool flag(std::size_t i) const { return values_.at(i).get<bool>(); }
  std::uint64_t uint(std::size_t i) const { return values_.at(i).get<std::uint64_t>(); }
  std::optional<std::uint64_t> opt_uint(std::size_t i) const {
    if (!has(i)) return std::nullopt;
    return uint(i);
  }
  std::vector<std::string> texts(std::size_t i) const {
    return values_.at(i).get<std::vector<std::string>>();
  }
  std::map<std::string, std::string> text_map(std::size_t i) const {
    return values_.at(i).get<std::map<std::string, std::string>>();
  }

 private:
  std::vector<Json> values_;
};

struct Call {
  App& app;
  const WindowRef& window;
  const Args& args;
  std::uint64_t ticket = 0;  // what the command's `Ticket` answered, else 0
};

using Body = std::function<Result(Call&)>;

// Numbers a request when it is dispatched, on the dispatching thread and in
// the order the requests arrive, before an asynchronous body is queued; the
// body finds the number in `Call::ticket`. Rules such as "the newest request
// wins" compare these numbers: taken inside the body, they would follow the
// order in which the pool happens to start the bodies. A CommandError thrown
// here is the request's answer, and the body does not run.
using Ticket = std::function<std::uint64_t(const Args&)>;

struct Command {
  std::string name;
  std::vector<Param> params;
  Shape shape = Shape::Sync;
  Body body;
  Ticket ticket = nullptr;
  // The name of the serial queue (`serial_queue`) the body runs on, empty
  // for none: the requests of one queue run one at a time, in the order
  // they were dispatched, on the blocking pool. Only for Shape::AsyncPool.
  std::string queue;
};

// `cmd` with its body run on the serial queue `queue`.
inline Command in_queue(std::string queue, Command cmd) {
  cmd.queue = std::move(queue);
  return cmd;
}

// Checks a record argument ("Client", "Agent", "Source"); returns an error
// text, or nothing when the value is accepted.
using RecordReader = std::function<std::optional<std::string>(const Json&)>;

class CommandTable {
 public:
  // Adding a name twice is a programming error and throws.
  void add(Command cmd);
  const Command* find(const std::string& name) const;
  const std::map<std::string, Command>& rows() const { return rows_; }

  void add_record_reader(const std::string& record, RecordReader reader);
  const RecordReader* record_reader(const std::string& record) const;

 private:
  std::map<std::string, Command> rows_;
  std::map<std::string, RecordReader> readers_;
};

// Extracts the page arguments of `cmd` from `args` (the request's argument
// value). Throws CommandError naming the command and the first failing key.
Args extract_args(const CommandTable& table, const Command& cmd, const Json& args);

}  // namespace tarnel
