#pragma once
// The assistant server: HTTP on 127.0.0.1 with a port chosen by the system,
// JSON-RPC requests authorised by a session token.
#include <chrono>
#include <optional>
#include <string>

#include "lib/json.hpp"
#include "mcp/mcp_state.hpp"

namespace tarnel {

class App;

// Binds the server, stores its port in `Mcp`, writes "Serveur MCP :
// http://127.0.0.1:{port}/mcp" to standard error and starts the server
// thread. Returns the system's text when the server cannot be bound.
std::optional<std::string> mcp_server_start(App& app);

namespace mcp {

// How long the server waits on its clients. A server takes the values in
// force when it starts; the program keeps these, tests shorten them.
struct Waits {
  // A request head must arrive whole this soon after its first byte.
  std::chrono::milliseconds head{5000};
  // A new connection that has sent nothing yet is kept this long at most.
  // The system completes a connection without the client's process, which
  // may then wait seconds for a processor before it sends its request; when
  // every place is taken, the oldest waiting connection gives way sooner.
  std::chrono::milliseconds silent{30000};
  // How long a kept-alive connection may stay silent between requests: the
  // time every answer announces ("Keep-Alive: timeout=5"), and the time the
  // connection is really kept. A client counts the announced time from when
  // it reads an answer, which is later than it was sent, seconds later when
  // the client's process waits for a processor, and sends its next request
  // on the connection until that time is up. Closed at exactly the announced
  // time, a connection would meet such a request on its way and leave it
  // unanswered. A client that no longer wants the connection closes it
  // itself.
  std::chrono::seconds idle_announced{5};
  std::chrono::milliseconds idle_kept{15000};
  // How long a request waits for room among the bodies held at once.
  std::chrono::milliseconds body{30000};
  // How long a body being read may pause between its bytes; past it the
  // request is answered 400 and its connection ends. Its room stays held
  // meanwhile.
  std::chrono::milliseconds body_pause{5000};
};
Waits waits();
void set_waits(const Waits& w);

// An HTTP answer: its status and, for some, a JSON body.
struct HttpAnswer {
  int status = 200;
  std::optional<Json> body;
};

// The answer to the body of an authorised POST: 400 when it is not one JSON
// value, 202 for a value without "id", else 200 with the JSON-RPC response.
HttpAnswer answer_rpc(App& app, const McpSession& session, const std::string& body);

}  // namespace mcp
}  // namespace tarnel
