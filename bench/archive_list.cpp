// Time and peak memory of listing an archive of many entries (archive_list's
// body): a ZIP of 1,000,000 entries made by python3's zipfile in a temporary
// folder. Prints the entries, the seconds, the listing's size and the peak
// resident memory added by the listing.
#include <glib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/listing.hpp"

using namespace tarnel;

namespace {

long peak_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  long entries = argc > 1 ? std::atol(argv[1]) : 1000000;
  char tmpl[] = "/tmp/tarnel-bench-archive-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  std::filesystem::path dir = tmpl;
  auto zip = (dir / "many.zip").string();
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:\n"
      "    for i in range(int(sys.argv[2])):\n"
      "        z.writestr('dossier%03d/fichier-%07d.txt' % (i // 10000, i), b'')\n";
  std::string count = std::to_string(entries);
  const char* args[] = {"python3", "-c", script.c_str(), zip.c_str(), count.c_str(), nullptr};
  gint status = -1;
  if (!g_spawn_sync(nullptr, const_cast<char**>(args), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                    &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr)) {
    std::fprintf(stderr, "could not make the archive\n");
    return 1;
  }
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = peak_kib();
  auto start = std::chrono::steady_clock::now();
  auto text = archive::archive_open(zip, archive::Kind::Zip, archive::Compression::None, "many");
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long after = peak_kib();
  std::printf("entries %ld\nseconds %.2f\nlisting MB %.1f\npeak added MB %.1f\n", entries, secs,
              static_cast<double>(text.text.size()) / 1e6, static_cast<double>(after - before) / 1024.0);
  std::filesystem::remove_all(dir);
  return 0;
}
