#pragma once
// The assistant server started on a test application, with sessions put in
// directly, and a JSON-RPC client over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mcp/mcp_state.hpp"
#include "mcp/server.hpp"
#include "test_support.hpp"

namespace tarnel::test {

inline constexpr std::uint64_t kEditorLimit = 20971520;

// The text files the reading tests read, written into `dir`: line ends of
// every kind, an empty file, 2,500 lines, Latin-1, NUL bytes at byte 8000 and
// 8001, and files of 20 MiB and one byte more.
inline void write_reading_files(const std::filesystem::path& dir) {
  auto put = [&](const char* name, const std::string& bytes) {
    std::ofstream(dir / name, std::ios::binary) << bytes;
  };
  put("crlf.txt", "a\r\nb\nc");
  put("lf.txt", "un\ndeux\n");
  put("cr.txt", "x\ry\rz\r");
  put("vide.txt", "");
  std::string many;
  for (int i = 1; i <= 2500; ++i) many += "ligne " + std::to_string(i) + "\n";
  put("long.txt", many);
  put("latin1.txt", "caf\xe9\nna\xefve");
  std::string nul(9000, 'a');
  nul[7999] = '\0';
  put("nul8000.bin", nul);
  nul[7999] = 'a';
  nul[8000] = '\0';
  put("nul8001.txt", nul);
  std::string big = "premiere\n" + std::string(kEditorLimit - 10, 'b') + "\n";
  put("20mio.txt", big);
  put("trop.txt", big + "c");
}

// Every entry under a folder: a file with its content and mode, a folder as
// "name/", a link as its target; links are not followed.
inline std::map<std::string, std::string> folder_tree(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto rel = std::filesystem::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      auto perms = static_cast<unsigned>(e.status().permissions() & std::filesystem::perms::mask);
      out[rel] = text + " mode " + std::to_string(perms);
    }
  }
  return out;
}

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

// The paths of the "qvl-changed" events sent so far; each must name `backend`.
inline std::vector<std::string> changed_paths(Harness& h, const std::string& backend) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : h.shell.events) {
    if (name != "qvl-changed") continue;
    auto j = Json::parse(payload);
    EXPECT_EQ(j["backend"], backend);
    out.push_back(j["path"]);
  }
  return out;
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
