// What the core's part of a long client list costs, step by step: a list
// of N clients (30,000 unless given) in the data folder of a temporary HOME.
// Prints, as medians of 7 runs with the machine's load: reading and checking
// "clients.json" into the answer of clients_list (load_client_values), the
// dispatcher's count of its values (holds_more_values) and its JSON text
// (to_json_text), and an import of as many clients half of which are new
// (merge_imported_clients: look-up, sort and write of the file).
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "import/clients.hpp"
#include "lib/json_runs.hpp"

using namespace tarnel;

namespace {

double since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

std::vector<Client> make_clients(long n, const char* tag, const char* prefix) {
  std::vector<Client> list;
  for (long i = 0; i < n; ++i) {
    Client c;
    char id[32];
    std::snprintf(id, sizeof id, "%s%06ld", prefix, i);
    c.id = id;
    c.name = "Client " + std::to_string(i) + tag;
    c.group = "Groupe " + std::to_string(i / 100);
    c.protocol = i % 3 == 0 ? "" : i % 3 == 1 ? "sftp" : "ftp";
    c.host = c.protocol.empty() ? "" : "h" + std::to_string(i) + ".example.test";
    c.port = 22;
    c.user = c.protocol.empty() ? "" : "u" + std::to_string(i);
    c.path = c.protocol.empty() ? "" : "/srv/site-" + std::to_string(i);
    c.local_path = c.protocol.empty() ? "/home/u/projets/p" + std::to_string(i) : "";
    c.source = "tarnel";
    list.push_back(std::move(c));
  }
  return list;
}

}  // namespace

int main(int argc, char** argv) {
  long n = argc > 1 ? std::atol(argv[1]) : 30000;
  char tmpl[] = "/tmp/tarnel-bench-clients-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::string home = tmpl;
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
  std::vector<double> load, count, text, merge;
  for (int run = 0; run < 7; ++run) {
    merge_imported_clients(make_clients(n, "", "c"));
    auto t = std::chrono::steady_clock::now();
    Json v = load_client_values();
    load.push_back(since(t));
    t = std::chrono::steady_clock::now();
    bool many = holds_more_values(v, 1000);
    count.push_back(since(t));
    t = std::chrono::steady_clock::now();
    std::string s = to_json_text(v);
    text.push_back(since(t));
    auto imported = make_clients(n, " importé", "c");
    for (long i = 0; i < n; i += 2) imported[i].id = "n" + imported[i].id;
    t = std::chrono::steady_clock::now();
    merge_imported_clients(imported);
    merge.push_back(since(t));
    std::filesystem::remove_all(home + "/.config");
    if (!many || s.empty()) return 1;
  }
  std::filesystem::remove_all(home);
  double avg[3];
  if (getloadavg(avg, 3) != 3) avg[0] = avg[1] = avg[2] = 0;
  std::printf("client list of %ld clients, core (medians of 7; load %.2f %.2f %.2f):\n", n, avg[0], avg[1], avg[2]);
  std::printf("  read and checked %.0f ms, values counted %.1f ms, JSON text %.0f ms\n", bench::median(load),
              bench::median(count), bench::median(text));
  std::printf("  an import of as many, half new (look-up, sort, write) %.0f ms\n", bench::median(merge));
  return 0;
}
