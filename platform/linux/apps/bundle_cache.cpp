/*
 * Serves bundle identifiers from a map keyed by bundle path, with a stat of Info.plist on every
 * call deciding whether the stored entry still holds.
 */
#include "platform/linux/apps/bundle_cache.h"

#include "platform/bundle.h"

namespace platform::apps {

std::optional<std::string> BundleIdentifierCache::identifier(const std::string& bundlePath) {
  const std::string plist = bundlePath + "/Contents/Info.plist";
  struct stat st {};
  if (::stat(plist.c_str(), &st) != 0) {
    std::lock_guard lock(mutex_);
    entries_.erase(bundlePath);
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(bundlePath);
    if (it != entries_.end() && it->second.mtime.tv_sec == st.st_mtim.tv_sec &&
        it->second.mtime.tv_nsec == st.st_mtim.tv_nsec && it->second.size == st.st_size &&
        it->second.inode == st.st_ino) {
      return it->second.identifier;
    }
  }
  // Read outside the lock: parsing a property list is the slow part.
  auto value = infoPlistString(bundlePath, "CFBundleIdentifier");
  // The stamp predates the read, so a plist replaced in between mismatches at the next call and is
  // parsed again. An absent identifier is cached too.
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[bundlePath] = Entry{st.st_mtim, st.st_size, st.st_ino, value};
  return value;
}

}  // namespace platform::apps
