#pragma once
// The two small states of the command interface: the pending print job and
// the paths waiting to be opened by the page.
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnel {

class PrintJob {
 public:
  std::mutex mutex;
  std::optional<std::pair<std::string, std::string>> job;  // title, html
};

class Opened {
 public:
  std::mutex mutex;
  std::vector<std::string> paths;
};

}  // namespace tarnel
