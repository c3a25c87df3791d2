#pragma once
// Transfers through the dispatcher: starting one, waiting for its end event,
// reading the "transfert" and "qvl-changed" events it sent, and the names of
// the program's own that a copy left in a folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/json.hpp"
#include "test_support.hpp"
#include "transfert/transfers.hpp"

namespace tarnel::test {

inline Json source(const std::string& path, bool is_dir) { return Json{{"path", path}, {"is_dir", is_dir}}; }

inline Json start_args(const std::string& protocol, std::uint32_t conn, bool upload, const Json& sources,
                       const std::string& target, const std::string& label = "Serveur") {
  Json a = Json::object();
  a["protocol"] = protocol;
  a["conn"] = conn;
  a["upload"] = upload;
  a["sources"] = sources;
  a["target"] = target;
  a["label"] = label;
  return a;
}

// The "transfert" payloads of one transfer, in order.
inline std::vector<Json> progress_of(const Harness& h, std::uint32_t id) {
  std::vector<Json> out;
  for (const auto& [name, payload] : h.shell.events) {
    if (name != "transfert") continue;
    auto j = Json::parse(payload);
    if (j["id"] == id) out.push_back(j);
  }
  return out;
}

inline bool is_end_state(const Json& t) {
  auto s = t["state"].get<std::string>();
  return s == "fini" || s == "erreur" || s == "annule";
}

// "backend path" of every "qvl-changed" so far.
inline std::vector<std::string> qvl_changes(const Harness& h) {
  std::vector<std::string> out;
  for (const auto& [name, payload] : h.shell.events) {
    if (name != "qvl-changed") continue;
    auto j = Json::parse(payload);
    out.push_back(j["backend"].get<std::string>() + " " + j["path"].get<std::string>());
  }
  return out;
}

// Waits for the transfer to leave the registry (its last step), then for two
// more ticks: the end event must be the last "transfert" of the transfer.
// Answers that end event.
inline Json wait_end(Harness& h, std::uint32_t id, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto& transfers = h.app.state<Transfers>();
  auto gone = [&] {
    std::lock_guard lock(transfers.mutex);
    return transfers.controls.count(id) == 0;
  };
  EXPECT_TRUE(pump_until(gone, limit)) << "transfer " << id << " did not end";
  pump_until([] { return false; }, std::chrono::milliseconds(2 * kTickMs + 50));
  auto events = progress_of(h, id);
  if (events.empty()) {
    ADD_FAILURE() << "no event for transfer " << id;
    return Json();
  }
  for (std::size_t i = 0; i + 1 < events.size(); ++i) EXPECT_FALSE(is_end_state(events[i])) << events[i].dump();
  EXPECT_TRUE(is_end_state(events.back())) << events.back().dump();
  return events.back();
}

// Starts a transfer and answers its id.
inline std::uint32_t start_transfer(Harness& h, const Json& args) {
  return h.ok("transfer_start", args).get<std::uint32_t>();
}

// Pumps the loop until a progress event of the transfer shows more than
// `beyond` bytes.
inline bool wait_bytes(Harness& h, std::uint32_t id, std::uint64_t beyond = 0) {
  return pump_until(
      [&] {
        for (const auto& t : progress_of(h, id)) {
          if (t["done"].get<std::uint64_t>() > beyond) return true;
        }
        return false;
      },
      std::chrono::seconds(30));
}

}  // namespace tarnel::test
