#pragma once
// The reading of the page's messages, one reader for the window program and
// the test host. A message is a JSON object:
//   {id, kind: "invoke", name, args}   a command or a "shell:" facility
//   {id, kind: "emit", event, payload} an event of the page (payload: JSON text)
// Whatever the text, the reader answers: either a message to run, or a fault
// with the id to answer it under when the text has a usable one.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/dispatch.hpp"
#include "lib/json.hpp"

namespace tarnel {

// Arrays and objects nested deeper than this in a message are refused.
inline constexpr int kPageMessageDepth = 512;
// Ids are whole numbers written without fraction or exponent, from 0 to
// this (the largest run of whole numbers a page's number holds exactly).
inline constexpr std::uint64_t kPageMessageMaxId = std::uint64_t{1} << 53;

struct PageMessage {
  enum class Kind { Invoke, Emit };
  std::optional<std::uint64_t> id;  // the message's id, when usable
  std::string fault;                // not empty: the message is not run
  Kind kind = Kind::Invoke;
  std::string name;                 // invoke: command or "shell:" facility
  Json args;                        // invoke: null when the page sent none
  std::string event;                // emit
  std::string payload;              // emit: JSON text, "null" when none
};

// Reads one message. Never throws.
PageMessage read_page_message(std::string_view text) noexcept;

// Settles a message that is not to be run: one error reply naming the fault
// through `reply_for(id)` when it has a usable id, otherwise one line on
// standard error. Returns false, doing nothing, for a message to run.
bool refuse_faulty(const PageMessage& msg,
                   const std::function<std::unique_ptr<ReplySink>(std::uint64_t)>& reply_for);

}  // namespace tarnel
