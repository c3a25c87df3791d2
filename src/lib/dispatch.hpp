#pragma once
// The single entry of every page request.
#include <memory>
#include <string>

#include "lib/app.hpp"

namespace tarnel {

// Where a request's one reply goes. The dispatcher calls exactly one method,
// once, on the main thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(const std::string& json) = 0;
  // A value the command wrote as JSON text itself: a long listing of many
  // small values. A transport where handing over a tree of values costs more
  // than the page's own parse of the text sends the text.
  virtual void resolve_text(std::string json) { resolve(json); }
  // A value the command built: a transport may send parts of it (its long
  // texts) otherwise than as JSON text.
  virtual void resolve_value(Json value) { resolve(to_json_text(value)); }
  virtual void resolve_bytes(std::vector<std::uint8_t> bytes) = 0;
  virtual void reject(const std::string& text) = 0;
};

// The not-found text of an unknown command.
std::string unknown_command_text(const std::string& name);

// Runs the request `name` with `args` (the request's argument value; an
// object, or null when the page sent none). Returns false, replying nothing,
// when the name is unknown; the caller then rejects with
// unknown_command_text. Must be called on the main thread.
bool dispatch_command(App& app, const std::string& name, const Json& args, WindowRef window,
                      std::unique_ptr<ReplySink> reply);

// For transports: parses the argument text of a request (invalid JSON is
// reported through the reply like any bad argument) and dispatches; an
// unknown name is rejected with unknown_command_text.
void dispatch_text(App& app, const std::string& name, const std::string& args_text,
                   WindowRef window, std::unique_ptr<ReplySink> reply);

}  // namespace tarnel
