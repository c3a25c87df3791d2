#pragma once
// The assistant server: HTTP on 127.0.0.1 with a port chosen by the system,
// JSON-RPC requests authorised by a session token.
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
