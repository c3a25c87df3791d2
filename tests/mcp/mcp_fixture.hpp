#pragma once
// The assistant server started on a test application, with sessions put in
// directly, and a JSON-RPC client over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "mcp/mcp_state.hpp"
#include "mcp/server.hpp"
#include "test_support.hpp"

namespace tarnel::test {

// Starts the server of `h` and answers its port.
inline std::uint16_t start_server(Harness& h) {
  auto err = mcp_server_start(h.app);
  EXPECT_FALSE(err) << *err;
  return h.app.state<Mcp>().port();
}

inline void add_session(Harness& h, const std::string& token, const std::string& root, const std::string& label,
                        Emplacement::Kind kind, std::uint32_t conn) {
  h.app.state<Mcp>().sessions->insert(token, McpSession{root, label, Emplacement{kind, conn}});
}

// A tool call's answer.
struct ToolAnswer {
  bool is_error = true;
  std::string text;
};

// One assistant: its own keep-alive connection and token.
class RpcClient {
 public:
  RpcClient(std::uint16_t port, const std::string& token) : cli_("127.0.0.1", port) {
    cli_.set_default_headers({{"Authorization", "Bearer " + token}});
    cli_.set_read_timeout(60, 0);
    cli_.set_keep_alive(true);
  }
  // The response object of a request, or a null value with `error` set.
  Json call(const std::string& method, const Json& params) {
    Json req = Json::object();
    req["jsonrpc"] = "2.0";
    req["id"] = ++next_id_;
    req["method"] = method;
    req["params"] = params;
    auto res = cli_.Post("/mcp", req.dump(), "application/json");
    if (!res) {
      error = "no answer: " + httplib::to_string(res.error());
      return Json();
    }
    if (res->status != 200) {
      error = "status " + std::to_string(res->status);
      return Json();
    }
    auto v = Json::parse(res->body, nullptr, false);
    if (v.is_discarded() || v["id"] != next_id_) {
      error = "bad response: " + res->body.substr(0, 200);
      return Json();
    }
    return v;
  }
  ToolAnswer tool(const std::string& name, const Json& args) {
    Json p = Json::object();
    p["name"] = name;
    p["arguments"] = args;
    auto v = call("tools/call", p);
    if (v.is_null()) return {true, error};
    const auto& r = v["result"];
    return {r["isError"].get<bool>(), r["content"][0]["text"].get<std::string>()};
  }
  std::string error;

 private:
  httplib::Client cli_;
  int next_id_ = 0;
};

}  // namespace tarnel::test
