// Local file commands under hostile paths: NUL bytes in any path argument of
// any command, a trailing "/" on a save, create or rename, names that are not
// UTF-8 beside their U+FFFD twin, and the longest names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>

#include "fs/local.hpp"
#include "fs_helpers.hpp"
#include "lib/command.hpp"
#include "test_support.hpp"

namespace tarnel::test {
namespace {

namespace stdfs = std::filesystem;
using Json = tarnel::Json;

bool names_path(const std::string& key) {
  static const std::set<std::string> keys = {"path", "paths", "from", "to", "dir", "dirs", "defaultDir", "cwd",
                                             "program", "appPath", "dossier", "fichier", "nom", "root", "racine",
                                             "target", "into"};
  return keys.count(key) > 0;
}

// A value of the argument's type that passes extraction.
Json plain_value(const std::string& type) {
  std::string t = type[0] == '?' ? type.substr(1) : type;
  bool list = t.front() == '[';
  if (list) t = t.substr(1, t.size() - 2);
  Json v;
  if (t == "s") v = "x";
  else if (t == "b") v = false;
  else if (t == "u16" || t == "u32" || t == "u64") v = std::uint64_t{7};
  else if (t == "map") v = Json::object();
  else v = Json{{"path", "x"}, {"is_dir", false}};
  return list ? Json::array({v}) : v;
}

// Every path argument of every command, local and remote, holding a NUL is
// refused by the dispatcher before any body runs, whatever else the call holds.
TEST(NulInPaths, EveryPathArgumentOfEveryCommand) {
  Harness h;
  int checked = 0;
  for (const auto& [name, cmd] : h.app.commands().rows()) {
    for (const auto& target : cmd.params) {
      if (!target.from_page()) continue;
      // Records that name files carry their paths in a "path" field.
      bool record = target.type.find("Source") != std::string::npos;
      if (!names_path(target.key) && !record) continue;
      Json args = Json::object();
      for (const auto& p : cmd.params) {
        if (p.from_page()) args[p.key] = plain_value(p.type);
      }
      Json bad = record ? Json{{"path", std::string("x\0y", 3)}, {"is_dir", false}}
                        : Json(std::string("a.txt\0.bak", 10));
      bool list = target.type.find('[') != std::string::npos;
      args[target.key] = list ? Json::array({plain_value(record ? "Source" : "s"), bad}) : bad;
      auto o = h.call(name, args);
      EXPECT_FALSE(o.ok) << name << " " << target.key;
      EXPECT_EQ(o.error, "Chemin invalide") << name << " " << target.key;
      ++checked;
    }
  }
  // The file commands are among them.
  EXPECT_GT(checked, 20);
}

TEST(NulInPaths, NothingTouched) {
  Harness h;
  auto d = fresh_dir("nul");
  put(d / "a.txt", "keep");
  stdfs::create_directories(d / "dir/x");
  put(d / "dir/x/in.txt", "in");
  auto at = [&](const std::string& s) { return d.string() + "/" + s; };
  struct Case {
    const char* command;
    Json args;
  };
  std::vector<Case> cases = {
      {"write_file", {{"path", at(std::string("a.txt\0.bak", 10))}, {"content", "new"}, {"encoding", "utf-8"}}},
      {"delete_path", {{"path", at(std::string("dir\0/x", 6))}}},
      {"create_dir", {{"path", at(std::string("new\0dir", 7))}}},
      {"create_file", {{"path", at(std::string("a.txt\0new", 9))}}},
      {"read_file", {{"path", at(std::string("a.txt\0.png", 10))}}},
      {"read_bytes", {{"path", at(std::string("a.txt\0.png", 10))}}},
      {"rename_path", {{"from", at(std::string("a.txt\0x", 7))}, {"to", at("b.txt")}}},
      {"rename_path", {{"from", at("a.txt")}, {"to", at(std::string("dir\0y", 5))}}},
      {"list_dir", {{"path", at(std::string("dir\0/x", 6))}}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err(c.command, c.args), "Chemin invalide") << c.command << c.args.dump();
  EXPECT_EQ(get(d / "a.txt"), "keep");
  EXPECT_EQ(get(d / "dir/x/in.txt"), "in");
  EXPECT_FALSE(stdfs::exists(d / "new"));
  EXPECT_FALSE(stdfs::exists(d / "b.txt"));
  EXPECT_FALSE(stdfs::exists(d / "dir/y"));
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(d)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir"}));
}

// Callers of the file service that do not go through the dispatcher (the
// assistant server's tools) get the same refusal.
TEST(NulInPaths, ServiceRefusesWithoutTheDispatcher) {
  auto d = fresh_dir("nul-service");
  put(d / "a.txt", "keep");
  stdfs::create_directory(d / "dir");
  auto at = [&](std::string_view s) { return d.string() + "/" + std::string(s); };
  using namespace std::string_view_literals;
  std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"write", [&] { fs::write_local_file(at("a.txt\0.bak"sv), "new", "utf-8", std::nullopt); }},
      {"delete", [&] { fs::delete_local(at("dir\0/x"sv)); }},
      {"create dir", [&] { fs::create_local_dir(at("new\0dir"sv)); }},
      {"create file", [&] { fs::create_local_file(at("a.txt\0x"sv)); }},
      {"read", [&] { fs::read_local_file(at("a.txt\0.png"sv)); }},
      {"bytes", [&] { fs::read_local_bytes(at("a.txt\0.png"sv)); }},
      {"part", [&] { fs::read_local_part(at("a.txt\0.png"sv), false); }},
      {"rename", [&] { fs::rename_local(at("a.txt"), at("dir\0b"sv)); }},
      {"list", [&] { fs::list_local_dir(at("dir\0/x"sv)); }},
      {"inside", [&] { fs::read_local_inside(d.string(), at("a.txt\0.png"sv), 10, "big"); }},
  };
  for (const auto& [name, call] : calls) {
    try {
      call();
      ADD_FAILURE() << name << " succeeded";
    } catch (const CommandError& e) {
      EXPECT_STREQ(e.what(), "Chemin invalide") << name;
    }
  }
  EXPECT_EQ(get(d / "a.txt"), "keep");
  EXPECT_TRUE(stdfs::exists(d / "dir"));
  EXPECT_EQ(std::distance(stdfs::directory_iterator(d), stdfs::directory_iterator()), 2);
}

TEST(TrailingSlash, RefusedBeforeAnythingIsWritten) {
  Harness h;
  auto d = fresh_dir("slash");
  stdfs::create_directory(d / "x");
  put(d / "x/old.txt", "old");
  auto at = [&](const std::string& s) { return d.string() + "/" + s; };
  struct Case {
    const char* command;
    Json args;
  };
  std::vector<Case> cases = {
      {"write_file", {{"path", at("x/new.txt/")}, {"content", "n"}, {"encoding", "utf-8"}}},
      {"write_file", {{"path", at("x/old.txt/")}, {"content", "n"}, {"encoding", "utf-8"}}},
      {"write_file", {{"path", at("x/old.txt/.")}, {"content", "n"}, {"encoding", "utf-8"}}},
      {"create_file", {{"path", at("x/new.txt/")}}},
      {"rename_path", {{"from", at("x/old.txt")}, {"to", at("x/new.txt/")}}},
      {"rename_path", {{"from", at("x/old.txt/")}, {"to", at("x/new.txt")}}},
  };
  for (const auto& c : cases) EXPECT_EQ(h.err(c.command, c.args), "Chemin invalide") << c.args.dump();
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(d / "x")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"old.txt"});
  EXPECT_EQ(get(d / "x/old.txt"), "old");
}

// A name that is not UTF-8 lists with U+FFFD in place of its bytes; a real
// file may carry that very name. Acting on the listed text would reach the
// twin: it is refused, and the twin stays as it was.
TEST(InexactNames, NotActedOnAndTwinUntouched) {
  Harness h;
  auto d = fresh_dir("inexact");
  std::string raw = "bad\xFFname";
  std::string twin = "bad\xEF\xBF\xBDname";
  put(d / raw, "raw bytes");
  put(d / twin, "twin");
  stdfs::create_directory(d / ("dir\xFE"));
  stdfs::create_directory(d / "dir\xEF\xBF\xBD");
  put(d / "dir\xEF\xBF\xBD" / "in.txt", "in twin dir");
  auto list = h.ok("list_dir", {{"path", d.string()}});
  std::string shown;
  for (const auto& e : list) {
    if (e["name"] == twin) shown = e["path"];
  }
  ASSERT_EQ(shown, d.string() + "/" + twin);
  const char* text = "Nom de fichier illisible (pas en UTF-8) : action refusée.";
  std::string in_dir = d.string() + "/dir\xEF\xBF\xBD/in.txt";
  struct Case {
    const char* command;
    Json args;
  };
  std::vector<Case> cases = {
      {"read_file", {{"path", shown}}},
      {"read_bytes", {{"path", shown}}},
      {"read_part", {{"path", shown}, {"fin", false}}},
      {"write_file", {{"path", shown}, {"content", "x"}, {"encoding", "utf-8"}}},
      {"rename_path", {{"from", shown}, {"to", d.string() + "/renamed"}}},
      {"rename_path", {{"from", d.string() + "/other"}, {"to", shown}}},
      {"delete_path", {{"path", shown}}},
      {"read_file", {{"path", in_dir}}},
      {"write_file", {{"path", in_dir}, {"content", "x"}, {"encoding", "utf-8"}}},
      {"list_dir", {{"path", d.string() + "/dir\xEF\xBF\xBD"}}},
  };
  put(d / "other", "other");
  for (const auto& c : cases) EXPECT_EQ(h.err(c.command, c.args), text) << c.command << " " << c.args.dump();
  EXPECT_EQ(get(d / raw), "raw bytes");
  EXPECT_EQ(get(d / twin), "twin");
  EXPECT_EQ(get(d / "dir\xEF\xBF\xBD" / "in.txt"), "in twin dir");
  EXPECT_EQ(get(d / "other"), "other");
  EXPECT_FALSE(stdfs::exists(d / "renamed"));
  // A U+FFFD name without a look-alike stays usable.
  auto alone = fresh_dir("inexact-alone");
  put(alone / twin, "alone");
  EXPECT_EQ(h.ok("read_file", {{"path", (alone / twin).string()}})["content"], "alone");
}

// The temporary file of a save does not lengthen the name: a name of 255
// bytes, the most the file system allows, is saved.
TEST(LongNames, LongestNameSaved) {
  Harness h;
  auto d = fresh_dir("long");
  std::string name(251, 'n');
  name += ".txt";
  ASSERT_EQ(name.size(), 255u);
  auto p = (d / name).string();
  auto m = h.ok("write_file", {{"path", p}, {"content", "one"}, {"encoding", "utf-8"}});
  EXPECT_EQ(get(d / name), "one");
  h.ok("write_file", {{"path", p}, {"content", "two"}, {"encoding", "utf-8"}, {"expectedMtime", m}});
  EXPECT_EQ(get(d / name), "two");
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(d), stdfs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tarnel::test
