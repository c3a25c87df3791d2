// Every registered command matches its row in the command list kept beside
// this test (keys in order, types, shell-supplied values, shape).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "test_support.hpp"

using namespace tarnel;

namespace {

// One expected entry of the command list, keyed by command name in the map that load_rows builds.
struct Row {
  std::string page;   // key:type,... in declaration order
  // Types of the parameters the page does not supply, kept as a set, so order and repeats in the
  // list do not matter.
  std::set<std::string> shell;
  std::string shape;
};

// Reads the tab-separated list: blank and '#' lines are skipped, the cells are name, page,
// comma-separated shell types and shape, and a later row with the same name replaces an earlier
// one.
std::map<std::string, Row> load_rows() {
  std::ifstream in(std::string(TARNEL_SOURCE_DIR) + "/tests/dispatch/command_rows.tsv");
  std::map<std::string, Row> rows;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    // Pads a short row with empty cells (and drops any beyond four), so a missing column compares
    // as an empty string.
    cells.resize(4);
    Row r{cells[1], {}, cells[3]};
    std::stringstream sh(cells[2]);
    while (std::getline(sh, cell, ',')) if (!cell.empty()) r.shell.insert(cell);
    rows[cells[0]] = r;
  }
  return rows;
}

TEST(CommandTable, RegisteredRowsMatchTheCommandList) {
  auto rows = load_rows();
  // A file that cannot be opened yields an empty map, so this count also stops the test before any
  // lookups.
  ASSERT_EQ(rows.size(), 93u);
  test::Harness h;
  int registered = 0;
  // Only registered commands are checked against the list; rows with no registered command show up
  // only in the printed count.
  for (const auto& [name, cmd] : h.app.commands().rows()) {
    auto it = rows.find(name);
    ASSERT_NE(it, rows.end()) << name << " is not in the command list";
    ++registered;
    std::string page;
    std::set<std::string> shell;
    for (const auto& p : cmd.params) {
      if (p.from_page()) {
        if (!page.empty()) page += ",";
        page += p.key + ":" + ArgType::parse(p.type).form();
      } else {
        // Shell-supplied parameters are compared by their raw type string, not by a parsed form.
        shell.insert(p.type);
      }
    }
    EXPECT_EQ(page, it->second.page) << name;
    EXPECT_EQ(shell, it->second.shell) << name;
    // Any shape other than Sync or Async is written as "pool"; a queue is appended after a colon,
    // so Async with queue "io" gives "async:io".
    std::string shape = cmd.shape == Shape::Sync ? "sync" : cmd.shape == Shape::Async ? "async" : "pool";
    if (!cmd.queue.empty()) shape += ":" + cmd.queue;
    EXPECT_EQ(shape, it->second.shape) << name;
  }
  std::cout << "[ table    ] " << registered << " of " << rows.size() << " commands registered\n";
}

}  // namespace
