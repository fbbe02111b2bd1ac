// Bundle identifiers of application bundles, cached per bundle and read again when the bundle's
// Info.plist changes (modification time, size or inode).
#pragma once

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace platform::apps {

class BundleIdentifierCache {
 public:
  // CFBundleIdentifier of `bundlePath`/Contents/Info.plist, or none. Safe from any thread.
  std::optional<std::string> identifier(const std::string& bundlePath);

 private:
  struct Entry {
    struct timespec mtime {};
    off_t size = 0;
    ino_t inode = 0;
    std::optional<std::string> identifier;
  };
  static constexpr std::size_t kMaxEntries = 4096;  // cleared when exceeded; bundles are few
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace platform::apps
