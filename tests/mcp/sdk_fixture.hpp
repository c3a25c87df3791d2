#pragma once
// Assistants made with the official MCP TypeScript SDK (tests/mcp/sdk_client.mjs
// under node) against the server, over a real SFTP connection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "sftp_session.hpp"

namespace tarnel::test {

namespace sfs = std::filesystem;

inline sfs::path node_modules() {
  if (const char* m = std::getenv("TARNEL_NODE_MODULES")) return m;
  return sfs::path(TARNEL_SOURCE_DIR) / "node_modules";
}

inline bool sdk_present() { return sfs::exists(node_modules() / "@modelcontextprotocol/sdk/package.json"); }

// Runs the client script with `args`, `input` on its standard input (kept
// in `work`); answers its JSON lines.
inline std::vector<Json> run_sdk_client(const sfs::path& work, const std::vector<std::string>& args,
                                        const Json& input) {
  write_file(work / "input.json", input.dump());
  std::string cmd = "node " + std::string(TARNEL_SOURCE_DIR) + "/tests/mcp/sdk_client.mjs";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " < '" + (work / "input.json").string() + "'";
  std::string out;
  EXPECT_EQ(run_command({"sh", "-c", cmd}, &out), 0) << out;
  std::vector<Json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '{') lines.push_back(Json::parse(line));
  }
  return lines;
}

// One assistant with `token` making the calls of `list` in turn: the
// handshake line, then one line per call.
inline std::vector<Json> sdk_calls(const sfs::path& work, std::uint16_t port, const std::string& token,
                                   const Json& list) {
  auto lines = run_sdk_client(work, {"calls", "http://127.0.0.1:" + std::to_string(port) + "/mcp", token}, list);
  EXPECT_EQ(lines.size(), list.size() + 1);
  return lines;
}

class Sdk : public OnSftpSession {
 protected:
  void SetUp() override {
    // The SDK is a dev dependency (package.json): missing, it is a broken set-up.
    ASSERT_TRUE(sdk_present()) << "npm package @modelcontextprotocol/sdk missing from " << node_modules();
    OnSftpSession::SetUp();
    work = fresh_dir("sdk");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

  std::vector<Json> run(const std::vector<std::string>& args, const Json& input) {
    return run_sdk_client(work, args, input);
  }
  std::vector<Json> calls(const Json& list, const std::string& token = "tok") {
    return sdk_calls(work, port, token, list);
  }

  sfs::path work;
};

inline Json tool(const std::string& name, const Json& args) {
  return Json{{"op", "callTool"}, {"name", name}, {"arguments", args}};
}
inline Json text_of(bool error, const std::string& text) { return Json{{"ok", true}, {"value", {{"isError", error}, {"text", text}}}}; }

}  // namespace tarnel::test
