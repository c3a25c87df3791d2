#pragma once
// The folder watcher: keeps one inotify instance on exactly the folders the
// page shows (each non-recursively) and reports changed entries in batches,
// and folders whose changes it cannot name as changed as a whole.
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
  // A batch that holds folders changed as a whole, whose entries may have
  // changed without a name for it (events the kernel dropped when its queue
  // was full, a folder watched again after it was gone), is the object
  // {"folders": [folder texts as given], "paths": [as above]} instead.
  using Sink = std::function<void(Json batch)>;

  // A batch leaves this long after the last change that it holds; a steady
  // stream of changes is still reported at least once per kMaxDelay (a
  // view of a folder that changes all the time follows it closely).
  static constexpr std::chrono::milliseconds kQuietDelay{200};
  static constexpr std::chrono::milliseconds kMaxDelay{250};

  Watch() = default;
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Makes the watched set equal to the existing folders among `dirs` (links
  // followed; files, missing paths and duplicates dropped). A watched folder
  // that disappears stays wanted: the nearest folder above it that exists is
  // watched until it comes back, and then it is watched again and reported
  // (the folder itself, and the folder as a whole) without another call.
  // When the kernel drops events (its queue overflowed) or the queue cannot
  // be read, every watched folder is reported as a whole, and each watch is
  // placed again where its folder went or was replaced meanwhile. The first call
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
  // With table_mutex_ held: drops the watch `wd` when neither a folder nor a
  // missing folder's lookout uses it any more.
  void release_wd(int wd);
  // With table_mutex_ held: watches again the missing folders that exist now
  // (their texts go to `revived`), and moves the lookout of the others to
  // the nearest folder above them that exists.
  void revive(std::vector<std::string>& revived);
  // With table_mutex_ held, after events were lost: places each watched
  // folder's watch again. A folder that is still the one watched keeps its
  // watch; one replaced by another folder gets a watch on the new one; one
  // gone (its end unreported) becomes missing. The texts of the folders
  // watched afterwards go to `whole`.
  void rewatch(std::vector<std::string>& whole);
  // With table_mutex_ held: `text` no longer uses the watch `wd`.
  void drop_text(int wd, const std::string& text);
  // With table_mutex_ held: a watch on the missing folder `text` when it
  // exists, else -1 and in `lookout` a watch on the nearest folder above it
  // that exists (counted in lookouts_; -1 when none could be set).
  int watch_or_look_out(const std::string& text, int& lookout);
  // With table_mutex_ held: one missing folder less uses the lookout `wd`.
  void drop_lookout(int wd);

  std::mutex command_mutex_;  // one watch_dirs at a time, for its whole run
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  Sink sink_;
  std::thread thread_;

  std::mutex table_mutex_;  // the tables below, shared with the reader
  std::map<std::string, Folder> watched_;              // by folder_key
  std::map<int, std::vector<std::string>> by_wd_;      // folder texts per watch
  struct Missing {
    std::string text;
    int lookout = -1;  // the watch of the nearest existing folder above it
  };
  std::map<std::string, Missing> missing_;  // wanted folders now gone, by folder_key
  std::map<int, int> lookouts_;             // watch -> number of missing folders using it
};

}  // namespace tarnel
