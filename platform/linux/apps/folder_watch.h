// Tells whether anything a lookup read from the file system may have changed since: inotify watches
// on the folders it read, each either for all of its entries or for a few names in it. A folder
// that does not exist (or cannot be watched) is watched as a name in its parent, up to the nearest
// folder that exists, so that its creation counts as a change too.
//
// The kernel queues an event before the system call that caused it returns, so changed() sees every
// change completed before it was called. Not thread-safe (callers hold their own lock), except
// mayHaveChanged().
#pragma once

#include <atomic>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace platform::apps {

class FolderWatch {
 public:
  FolderWatch() = default;
  ~FolderWatch();
  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Every entry of `folder` matters, and so does `folder` itself as a name in its parent (its
  // removal, or a symbolic link to it being replaced).
  void watchFolder(const std::string& folder);
  // Only the entry `name` of `folder` matters (its creation, removal, renaming, attributes and
  // completed writes).
  void watchName(const std::string& folder, const std::string& name);

  // Reads the queued events without blocking. True when one concerns a watched folder or name, the
  // kernel dropped events, or a watch could not be placed since the last forget() (then nothing
  // read since can be trusted to stay current).
  bool changed();
  // Drops every watch; the next lookup places its own again.
  void forget();
  // False when no event is queued and every watch could be placed: what was read is current. One
  // system call, safe from any thread and without the caller's lock; when it returns true the
  // caller takes its lock and asks changed().
  bool mayHaveChanged() const;

  // Whether inotify was available when last needed ("" when it was).
  const std::string& error() const { return error_; }

 private:
  struct Interest {
    bool allEntries = false;
    std::unordered_set<std::string> names;
  };
  // The watch of `folder`, placed when needed; -1 when the folder cannot be watched.
  int watch(const std::string& folder);
  bool open();
  void drainQueue();

  // Opened once and kept: forget() removes the watches, and events of removed watches are ignored.
  std::atomic<int> fd_{-1};
  std::atomic<bool> unreliable_{false};
  std::string error_;
  bool reportedWatchFailure_ = false;  // logged once for the process's life
  std::unordered_map<std::string, int> watchOfFolder_;
  std::unordered_map<int, Interest> interests_;
};

}  // namespace platform::apps
