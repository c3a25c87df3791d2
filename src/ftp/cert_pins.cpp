/*
 * Keeps one certificate fingerprint per client id in a JSON data file. Each call loads the whole
 * file anew; setting and forgetting hold the file's lock from load to save, so two changes never
 * overwrite each other.
 */
#include "ftp/cert_pins.hpp"

#include <exception>

#include "fs/data_files.hpp"
#include "lib/command.hpp"
#include "lib/data_file.hpp"
#include "lib/json.hpp"

namespace tarnel::ftp {

namespace {

Json load_pins() {
  auto text = read_text_file(data_file_path(kCertPinsFile));
  if (!text) return Json::object();
  try {
    auto j = Json::parse(*text);
    if (j.is_object()) return j;
  } catch (const std::exception&) {
  }
  // Only a file that gives no text counts as empty; text that fails to parse, or is not an object,
  // throws.
  throw CommandError("Fichier des certificats FTPS acceptés illisible : " + std::string(kCertPinsFile));
}

void save_pins(const Json& pins) { fs::replace_data_file(kCertPinsFile, pins.dump(2) + "\n"); }

}  // namespace

std::optional<std::string> cert_pin(const std::string& client_id) {
  auto pins = load_pins();
  auto it = pins.find(client_id);
  if (it == pins.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

void set_cert_pin(const std::string& client_id, const std::string& fingerprint) {
  DataFileLock lock(kCertPinsFile);
  auto pins = load_pins();
  pins[client_id] = fingerprint;
  save_pins(pins);
}

void forget_cert_pin(const std::string& client_id) {
  DataFileLock lock(kCertPinsFile);
  auto pins = load_pins();
  // Nothing was pinned: the file is left unwritten.
  if (pins.erase(client_id) == 0) return;
  save_pins(pins);
}

}  // namespace tarnel::ftp
