#include "helpers.hpp"

#include <glib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fs/data_files.hpp"
#include "platform/folders.hpp"

namespace tarnel::test {

std::filesystem::path data_dir() { return folders::data_dir(); }

Run run(const std::vector<std::string>& argv, const std::string& input) {
  auto dir = fresh_dir("run");
  auto in_path = dir / "in";
  write_file(in_path, input);
  std::string cmd;
  for (const auto& a : argv) {
    gchar* q = g_shell_quote(a.c_str());
    cmd += q;
    cmd += ' ';
    g_free(q);
  }
  cmd += "< '" + in_path.string() + "' 2>&1";
  Run r;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.out.append(buf, n);
  int st = pclose(f);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::filesystem::remove_all(dir);
  return r;
}

std::optional<std::string> keyring_lookup(const std::string& service,
                                          const std::string& account) {
  auto r = run({"secret-tool", "lookup", "service", service, "account", account});
  if (r.status != 0) return std::nullopt;
  return r.out;
}

void keyring_store(const std::string& service, const std::string& account,
                   const std::string& secret) {
  auto r = run({"secret-tool", "store", "--label=test", "service", service, "account", account},
               secret);
  ASSERT_EQ(r.status, 0) << r.out;
}

Run run_self(const std::string& filter, const std::map<std::string, std::string>& env) {
  std::vector<std::string> argv = {"env"};
  for (const auto& [k, v] : env) {
    if (v.empty()) {
      argv.push_back("-u");
      argv.push_back(k);
    }
  }
  for (const auto& [k, v] : env) {
    if (!v.empty()) argv.push_back(k + "=" + v);
  }
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back("--gtest_also_run_disabled_tests");
  argv.push_back("--gtest_filter=" + filter);
  return run(argv);
}

std::vector<std::string> temp_files_in(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (fs::is_data_temp_name(name)) out.push_back(name);
  }
  return out;
}

bool any_file_contains(const std::filesystem::path& dir, const std::string& needle) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file()) continue;
    if (read_file(it->path()).find(needle) != std::string::npos) return true;
  }
  return false;
}

void ClientsTest::SetUp() {
  std::error_code ec;
  for (const char* name : {"clients.json", "cles.json"}) {
    std::filesystem::remove(data_dir() / name, ec);
  }
}

}  // namespace tarnel::test
