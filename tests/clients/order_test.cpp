// Client commands the page sends at once, before any answer, take effect in
// the order sent: each answer, the list and the keyring end as if the
// commands had been sent one at a time.
#include <algorithm>
#include <set>

#include "helpers.hpp"
#include "import/keys.hpp"
#include "import/passwords.hpp"

using namespace tarnel;
using namespace tarnel::test;

namespace {

// One request: the command and its arguments, and what its answer must show
// ("id=name,..." for a list of clients, the JSON text otherwise; null: not
// checked).
struct OrderStep {
  const char* command;
  Json args;
  const char* answer;
};

struct OrderCase {
  const char* what;
  std::vector<OrderStep> before;  // sent one at a time, each awaited
  std::vector<OrderStep> at_once;
  const char* list;               // the list afterwards
  // Each id of the case with its password afterwards (empty: none).
  std::vector<std::pair<const char*, const char*>> passwords;
};

const char* const kOrderId = "ordre:a";
const char* const kImportedId = "filezilla:/Imp";  // the site of order_import_file()

Json order_client(const char* id, const char* name) {
  return {{"id", id}, {"name", name}, {"protocol", "sftp"}, {"host", "h.example"}, {"port", 22}};
}

OrderStep order_save(const char* id, const char* name, const char* password, const char* answer = nullptr) {
  Json args = {{"client", order_client(id, name)}};
  args["password"] = password ? Json(password) : Json(nullptr);
  return {"client_save", std::move(args), answer};
}

OrderStep order_delete(const char* id, const char* answer = nullptr) {
  return {"client_delete", {{"clientId", id}}, answer};
}

OrderStep order_ask(const char* command, const char* id, const char* answer) {
  return {command, {{"clientId", id}}, answer};
}

OrderStep order_list(const char* answer) { return {"clients_list", Json::object(), answer}; }

// A site list of another program: one site, "Imp", with its password.
std::string order_import_file() {
  static const std::string path = [] {
    auto file = fresh_dir("ordre-import") / "sitemanager.xml";
    write_file(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<FileZilla3 version="3.63">
  <Servers>
    <Server><Host>imp.example</Host><Protocol>1</Protocol><Name>Imp</Name>
      <Pass encoding="base64">ZnJvbS1pbXBvcnQ=</Pass></Server>
  </Servers>
</FileZilla3>)");
    return file.string();
  }();
  return path;
}

OrderStep order_import(const char* answer = nullptr) {
  return {"import_file", {{"path", order_import_file()}}, answer};
}

std::string order_brief(const Json& list) {
  std::string out;
  for (const auto& c : list) {
    if (!out.empty()) out += ",";
    out += c.at("id").get<std::string>() + "=" + c.at("name").get<std::string>();
  }
  return out;
}

// What an answer shows, in the form of OrderStep::answer.
std::string order_answer(const std::string& json) {
  Json v = Json::parse(json);
  if (v.is_array()) return order_brief(v);
  if (v.is_object() && v.contains("clients")) return order_brief(v["clients"]);
  return json;
}

std::vector<OrderCase> order_cases() {
  const char* a = kOrderId;
  const char* imp = kImportedId;
  return {
      {"a save then a delete", {},
       {order_save(a, "A", "secret-a", "ordre:a=A"), order_delete(a, "")},
       "", {{a, ""}}},
      {"a delete then a save", {order_save(a, "A", "old")},
       {order_delete(a, ""), order_save(a, "Again", "new", "ordre:a=Again")},
       "ordre:a=Again", {{a, "new"}}},
      {"two saves", {},
       {order_save(a, "First", "one", "ordre:a=First"), order_save(a, "Second", "two", "ordre:a=Second")},
       "ordre:a=Second", {{a, "two"}}},
      {"renames, a delete and a save without password", {},
       {order_save(a, "Old", "pw"), order_list("ordre:a=Old"), order_save(a, "New", nullptr, "ordre:a=New"),
        order_ask("client_has_password", a, "true"), order_delete(a, ""),
        order_ask("client_has_password", a, "false"), order_save(a, "Back", nullptr, "ordre:a=Back")},
       "ordre:a=Back", {{a, ""}}},
      {"a password forgotten between two saves", {},
       {order_save(a, "A", "first"), order_ask("client_forget_password", a, "null"),
        order_ask("client_has_password", a, "false"), order_save(a, "A", nullptr, "ordre:a=A")},
       "ordre:a=A", {{a, ""}}},
      {"an import then a delete", {},
       {order_import("filezilla:/Imp=Imp"), order_delete(imp, "")},
       "", {{imp, ""}}},
      {"a delete then an import", {order_import()},
       {order_delete(imp, ""), order_import("filezilla:/Imp=Imp")},
       "filezilla:/Imp=Imp", {{imp, "from-import"}}},
      {"a save then an import of the same client", {order_import()},
       {order_save(imp, "Mine", "mine", "filezilla:/Imp=Mine"), order_import("filezilla:/Imp=Imp")},
       "filezilla:/Imp=Imp", {{imp, "from-import"}}},
      {"an import then a save of the same client", {},
       {order_import("filezilla:/Imp=Imp"), order_save(imp, "Mine", "mine", "filezilla:/Imp=Mine")},
       "filezilla:/Imp=Mine", {{imp, "mine"}}},
      {"two clients among each other's commands", {order_save(a, "A", "keep")},
       {order_import(), order_save(imp, "Z", "z"), order_delete(a, "filezilla:/Imp=Z"), order_save(a, "A2", nullptr),
        order_delete(imp, "ordre:a=A2")},
       "ordre:a=A2", {{a, ""}, {imp, ""}}},
  };
}

void order_reset() {
  std::error_code ec;
  std::filesystem::remove(data_dir() / "clients.json", ec);
  for (const char* id : {kOrderId, kImportedId}) client_forget_password(id);
}

}  // namespace

// Each sequence is repeated: commands that could overtake each other (taken
// by a pool's workers in any order) would in some rounds, a deleted client
// coming back with its password or the earlier of two saves kept.
TEST_F(ClientsTest, CommandsSentAtOnceTakeEffectInTheOrderSent) {
  constexpr int kRounds = 12;
  auto cases = order_cases();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int failed_rounds = 0;
    std::string first_fault;
    for (int round = 0; round < kRounds; ++round) {
      order_reset();
      for (const auto& step : c.before) h.ok(step.command, step.args);
      std::vector<std::shared_ptr<Outcome>> outs;
      for (const auto& step : c.at_once) outs.push_back(h.send(step.command, step.args));
      ASSERT_TRUE(pump_until([&] {
        return std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o->done; });
      }, std::chrono::seconds(60)));
      std::vector<std::string> faults;
      for (std::size_t i = 0; i < outs.size(); ++i) {
        const auto& step = c.at_once[i];
        if (!outs[i]->ok) {
          faults.push_back(std::string(step.command) + " failed: " + outs[i]->error);
        } else if (step.answer && order_answer(outs[i]->json) != step.answer) {
          faults.push_back("answer " + std::to_string(i) + " of " + step.command + ": " +
                           order_answer(outs[i]->json) + " instead of " + step.answer);
        }
      }
      auto now = order_brief(h.ok("clients_list"));
      if (now != c.list) faults.push_back("list " + now + " instead of " + c.list);
      for (const auto& [id, want] : c.passwords) {
        auto got = keyring_lookup(kSecretService, id);
        if (got.value_or("") != want) {
          faults.push_back(std::string("password of ") + id + ": «" + got.value_or("") + "» instead of «" + want + "»");
        }
      }
      if (faults.empty()) continue;
      ++failed_rounds;
      if (first_fault.empty()) {
        for (const auto& f : faults) first_fault += f + "; ";
      }
    }
    EXPECT_EQ(failed_rounds, 0) << "of " << kRounds << " rounds; first: " << first_fault;
  }
  order_reset();
}

namespace {

// A key made once for the key cases.
std::string order_key_file() {
  static const std::string path = [] {
    auto file = (fresh_dir("ordre-cle") / "k").string();
    auto r = run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "ordre", "-f", file});
    EXPECT_EQ(r.status, 0) << r.out;
    return file;
  }();
  return path;
}

std::string order_key_ids(const Json& list) {
  std::string out;
  for (const auto& k : list) out += (out.empty() ? "" : ",") + k.at("id").get<std::string>();
  return out;
}

}  // namespace

// The same for the key store: an import of a key already stored answers its
// entry and a delete then removes it with its secret; imports after a delete
// store the key anew, under one new id.
TEST_F(ClientsTest, KeyCommandsSentAtOnceTakeEffectInTheOrderSent) {
  constexpr int kRounds = 25;
  for (const char* steps : {"iiiid", "diii"}) {  // i: an import of the key, d: the delete of its entry
    SCOPED_TRACE(steps);
    bool deletes_first = steps[0] == 'd';
    int failed_rounds = 0;
    std::string first_fault;
    for (int round = 0; round < kRounds; ++round) {
      std::error_code ec;
      std::filesystem::remove(data_dir() / "cles.json", ec);
      std::string stored = h.ok("ssh_key_import", {{"path", order_key_file()}})["id"];
      std::vector<std::shared_ptr<Outcome>> outs;
      for (const char* step = steps; *step; ++step) {
        outs.push_back(*step == 'i' ? h.send("ssh_key_import", {{"path", order_key_file()}})
                                    : h.send("ssh_key_delete", {{"id", stored}}));
      }
      ASSERT_TRUE(pump_until([&] {
        return std::all_of(outs.begin(), outs.end(), [](const auto& o) { return o->done; });
      }, std::chrono::seconds(60)));
      std::vector<std::string> faults;
      std::set<std::string> imported;
      for (std::size_t k = 0; k < outs.size(); ++k) {
        if (!outs[k]->ok) {
          faults.push_back(outs[k]->error);
        } else if (steps[k] == 'i') {
          imported.insert(Json::parse(outs[k]->json).at("id").get<std::string>());
        }
      }
      std::string id = imported.empty() ? "" : *imported.begin();
      if (imported.size() != 1) faults.push_back(std::to_string(imported.size()) + " entries answered");
      auto left = order_key_ids(h.ok("ssh_keys_list"));
      if (deletes_first) {
        if (id == stored) faults.push_back("an import answered the deleted entry");
        if (left != id) faults.push_back("list " + left + " instead of " + id);
        if (!key_lookup(id)) faults.push_back("no secret for the new entry");
      } else {
        if (id != stored) faults.push_back("an import made a second entry");
        if (!left.empty()) faults.push_back("list " + left + " after the delete");
      }
      if (key_lookup(stored)) faults.push_back("the deleted entry's secret is left");
      for (const auto& k : imported) h.ok("ssh_key_delete", {{"id", k}});
      if (faults.empty()) continue;
      ++failed_rounds;
      if (first_fault.empty()) {
        for (const auto& f : faults) first_fault += f + "; ";
      }
    }
    EXPECT_EQ(failed_rounds, 0) << "of " << kRounds << " rounds; first: " << first_fault;
  }
}
