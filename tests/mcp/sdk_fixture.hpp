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

class Sdk : public OnSftpSession {
 protected:
  void SetUp() override {
    // The SDK is a dev dependency (package.json): missing, it is a broken set-up.
    ASSERT_TRUE(sdk_present()) << "npm package @modelcontextprotocol/sdk missing from " << node_modules();
    OnSftpSession::SetUp();
    work = fresh_dir("sdk");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }

  // Runs the client script; answers its JSON lines.
  std::vector<Json> run(const std::vector<std::string>& args, const Json& input) {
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
  std::vector<Json> calls(const Json& list, const std::string& token = "tok") {
    auto lines = run({"calls", url(), token}, list);
    EXPECT_EQ(lines.size(), list.size() + 1);
    return lines;
  }

  sfs::path work;
};

inline Json tool(const std::string& name, const Json& args) {
  return Json{{"op", "callTool"}, {"name", name}, {"arguments", args}};
}
inline Json text_of(bool error, const std::string& text) { return Json{{"ok", true}, {"value", {{"isError", error}, {"text", text}}}}; }

}  // namespace tarnel::test
