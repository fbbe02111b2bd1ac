#include "platform/linux/apps/folder_watch.h"

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/log.h"

namespace platform::apps {
namespace {

// Creation, removal and renaming of entries, their attributes (a mode, a touched time stamp) and
// completed writes (an Info.plist written in place); the folder's own removal or renaming.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_CLOSE_WRITE |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The lexical parent and last component of a path ("/" and "." have themselves as parent).
std::pair<std::string, std::string> split(const std::string& path) {
  const std::string clean = withoutTrailingSlashes(path);
  const auto slash = clean.rfind('/');
  if (slash == std::string::npos) return {".", clean};
  return {slash == 0 ? "/" : clean.substr(0, slash), clean.substr(slash + 1)};
}

}  // namespace

FolderWatch::~FolderWatch() {
  if (fd_ >= 0) ::close(fd_);
}

bool FolderWatch::open() {
  if (fd_ >= 0) return true;
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd >= 0) {
    fd_ = fd;
    error_.clear();
    return true;
  }
  const std::string error = std::string("inotify_init1: ") + std::strerror(errno);
  if (error != error_) {
    platform::log("[Workspace] application folders are not watched (" + error + "): every lookup reads them");
  }
  error_ = error;
  return false;
}

int FolderWatch::watch(const std::string& folder) {
  if (auto it = watchOfFolder_.find(folder); it != watchOfFolder_.end()) return it->second;
  if (!open()) {
    unreliable_ = true;
    return -1;
  }
  const int wd = ::inotify_add_watch(fd_, folder.c_str(), kMask);
  if (wd < 0) {
    // A folder that is missing, not a folder or closed to us is watched as a name in its parent;
    // anything else (no watches left) leaves the lookup unwatched.
    if (errno != ENOENT && errno != ENOTDIR && errno != EACCES) {
      if (!reportedWatchFailure_) {
        reportedWatchFailure_ = true;
        platform::log("[Workspace] cannot watch " + folder + " (" + std::strerror(errno) +
                      "): every lookup reads the application folders");
      }
      unreliable_ = true;
    }
    return -1;
  }
  watchOfFolder_[folder] = wd;  // two paths of one folder (a symbolic link) share the watch
  interests_[wd];
  return wd;
}

void FolderWatch::watchFolder(const std::string& folder) {
  const auto [parent, name] = split(folder);
  // The parent first: a folder created after a failed attempt below is then seen as a change.
  if (parent != folder) watchName(parent, name);
  const int wd = watch(withoutTrailingSlashes(folder));
  if (wd >= 0) interests_[wd].allEntries = true;
}

void FolderWatch::watchName(const std::string& folder, const std::string& name) {
  const std::string clean = withoutTrailingSlashes(folder);
  int wd = watch(clean);
  if (wd < 0) {
    const auto [parent, base] = split(clean);
    if (parent == clean) {
      unreliable_ = true;
      return;
    }
    watchName(parent, base);
    wd = watch(clean);  // it may have been created meanwhile; if not, the parent's watch tells
  }
  if (wd >= 0) interests_[wd].names.insert(name);
}

bool FolderWatch::changed() {
  if (unreliable_) return true;
  if (fd_ < 0) return false;
  // Events of watches removed by forget() (their IN_IGNORED among them) have no interest and pass.
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return false;
      return true;
    }
    if (n == 0) return false;
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const char* name = buffer + offset + sizeof(inotify_event);
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (event.mask & IN_Q_OVERFLOW) return true;
      const auto it = interests_.find(event.wd);
      if (it == interests_.end()) continue;
      // An event without a name concerns the folder itself (removed, renamed, unmounted).
      if (it->second.allEntries || event.len == 0) return true;
      if (it->second.names.count(std::string(name, ::strnlen(name, event.len)))) return true;
    }
  }
}

void FolderWatch::forget() {
  // What is still queued came before the lookup that follows, which reads everything anew.
  drainQueue();
  for (const auto& [wd, interest] : interests_) ::inotify_rm_watch(fd_, wd);
  unreliable_ = false;
  watchOfFolder_.clear();
  interests_.clear();
}

void FolderWatch::drainQueue() {
  if (fd_ < 0) return;
  alignas(inotify_event) char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    return;
  }
}

bool FolderWatch::mayHaveChanged() const {
  if (unreliable_) return true;
  const int fd = fd_;
  if (fd < 0) return false;
  int queued = 0;
  return ::ioctl(fd, FIONREAD, &queued) != 0 || queued > 0;
}

}  // namespace platform::apps
