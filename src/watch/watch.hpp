#pragma once
// The folder watcher: keeps one inotify instance on exactly the folders the
// page shows (each non-recursively) and reports changed entries in batches.
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/json.hpp"

namespace tarnel {

class Watch {
 public:
  // Receives one batch: a JSON array of the changed entries' paths, each the
  // watched folder's text as the caller gave it joined with the entry name.
  using Sink = std::function<void(Json paths)>;

  // A batch leaves this long after the last change that it holds; a steady
  // stream of changes is still reported at least once per kMaxDelay.
  static constexpr std::chrono::milliseconds kQuietDelay{200};
  static constexpr std::chrono::milliseconds kMaxDelay{1000};

  Watch() = default;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Makes the watched set equal to the existing folders among `dirs` (links
  // followed; files, missing paths and duplicates dropped). The first call
  // creates the watcher, with `sink` as its receiver; when that fails it
  // throws CommandError with the system's error text and the next call tries
  // again. Folders that cannot be watched are left out silently.
  void watch_dirs(const std::vector<std::string>& dirs, Sink sink);

  // Path equality of watched folders: components compared, so "a/b/",
  // "a//b" and "a/b" are one folder; letter case counts.
  static std::string folder_key(const std::string& path);

 private:
  struct Folder {
    std::string text;  // as the page sent it
    int wd = -1;
  };

  void start(Sink sink);
  void unwatch(const std::string& key);
  void reader();

  std::mutex command_mutex_;  // one watch_dirs at a time, for its whole run
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  Sink sink_;
  std::thread thread_;

  std::mutex table_mutex_;  // the tables below, shared with the reader
  std::map<std::string, Folder> watched_;              // by folder_key
  std::map<int, std::vector<std::string>> by_wd_;      // folder texts per watch
};

}  // namespace tarnel
