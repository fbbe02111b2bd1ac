#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include "platform/linux/apps/pidfd.h"
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <mutex>
#include <vector>

#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/linux/apps/extension_bundles.h"
#include "platform/linux/apps/linux_system_extension.h"
#include "platform/linux/apps/proc_reader.h"
#include "platform/linux/apps/spawn.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace platform {

std::shared_ptr<ActivationRequest> ActivationRequest::activation(std::string identifier,
                                                                 ActivationRequestDelegate* delegate) {
  return std::shared_ptr<ActivationRequest>(new ActivationRequest(std::move(identifier), delegate));
}

std::string ActivationRequest::description() const {
  char address[32];
  // The address tells apart two requests for the same identifier.
  std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
  return "<ActivationRequest " + std::string(address) + ": " + identifier_ + ">";
}

namespace apps {
namespace {

constexpr const char* kExtensionsFolder = "/Contents/Library/SystemExtensions";
// Ends the name of every installed copy; listing() skips entries without it.
constexpr const char* kInstalledSuffix = ".systemextension";

std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
  }
  // readdir() gives no particular order. Sorting keeps the listing stable and makes bundled() pick
  // the same bundle each time when two share an identifier.
  std::sort(names.begin(), names.end());
  return names;
}

// The entries of the two folders the listing and each activation read (the install folder, the
// host's extensions folder), read again only when the folder changed (another inode or modification
// time). As with the Info.plist strings below, a folder changed within the last seconds is always
// read anew: file times are coarse.
class FolderEntries {
 public:
  std::vector<std::string> get(const std::string& folder) {
    struct stat st {};
    // A path that is missing or not a folder gives an empty list, the same as an empty folder.
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Counted in whole seconds: a folder changed at second 100 is unsettled at 101 and settled at
    // 102. A modification time in the future gives a negative difference and stays unsettled.
    const bool settled = now.tv_sec - st.st_mtim.tv_sec >= kSettledSeconds;
    {
      std::lock_guard lock(mutex_);
      auto found = folders_.find(folder);
      if (settled && found != folders_.end() && found->second.sameFolder(st)) return found->second.names;
    }
    // Read without the lock, so two callers may both read the folder. The stat came first on
    // purpose: if the folder changes in between, the names are stored under the old time and the
    // next stat no longer matches.
    auto names = sortedEntries(folder);
    std::lock_guard lock(mutex_);
    if (folders_.size() > kMaxFolders) folders_.clear();
    if (settled) {
      folders_[folder] = Entry{st.st_dev, st.st_ino, st.st_mtim, names};
    } else {
      // An entry from before the change can no longer match, so it is dropped.
      folders_.erase(folder);
    }
    return names;
  }

 private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{};
    std::vector<std::string> names;
    // A folder's modification time moves when entries are added, removed or renamed, not when a
    // file deeper inside changes. That is enough here, as only names are kept.
    bool sameFolder(const struct stat& st) const {
      return device == st.st_dev && inode == st.st_ino && modified.tv_sec == st.st_mtim.tv_sec &&
             modified.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  static constexpr std::size_t kMaxFolders = 16;
  static constexpr time_t kSettledSeconds = 2;
  std::mutex mutex_;
  std::map<std::string, Entry> folders_;
};

std::vector<std::string> folderEntries(const std::string& folder) {
  static FolderEntries entries;
  return entries.get(folder);
}

// Info.plist strings of the extension bundles, parsed again only when the file changed (another
// inode, size or modification time): the listing and each activation read them several times, and
// the agent asks for both every second while a protected client runs. File times are coarse (a few
// milliseconds), so a file changed within the last seconds is always read anew: two versions written
// within one clock step would otherwise look the same.
class PlistStrings {
 public:
  using Values = std::vector<std::optional<std::string>>;

  // The string values of `keys`, in order, with one stat of the file when it is known.
  Values get(const std::string& bundlePath, std::initializer_list<const char*> keys) {
    struct stat st {};
    // One empty value per key even without a file, so callers can index the result by key
    // position.
    if (::stat((bundlePath + "/Contents/Info.plist").c_str(), &st) != 0) return Values(keys.size());
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const bool settled = now.tv_sec - st.st_mtim.tv_sec >= kSettledSeconds;
    Values values;
    std::unique_lock lock(mutex_);
    // Stays null for a file changed just now, which makes the loop below parse every key.
    Entry* entry = nullptr;
    if (settled) {
      entry = &files_[bundlePath];
      // A changed file drops all its remembered strings at once, so old and new values do not mix.
      // A newly created entry takes this path too, as its size of -1 matches no real file.
      if (!entry->sameFile(st)) *entry = Entry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, {}};
    }
    for (const char* key : keys) {
      if (entry) {
        // A remembered empty value is a hit as well: a key the file lacks is not parsed for again.
        if (auto found = entry->values.find(key); found != entry->values.end()) {
          values.push_back(found->second);
          continue;
        }
      }
      lock.unlock();  // a parse takes a while; other callers need not wait for it
      auto value = infoPlistString(bundlePath, key);
      lock.lock();
      if (settled) {
        // Looked up again because another caller may have cleared the table or replaced the entry
        // while the lock was open. The value is stored only if the entry still describes the file
        // seen by the stat above; a blank entry made here fails that test.
        entry = &files_[bundlePath];
        if (entry->sameFile(st)) entry->values[key] = value;
      }
      values.push_back(std::move(value));
    }
    // Done after the loop, since `entry` points into this table.
    if (files_.size() > kMaxBundles) files_.clear();  // only a handful of bundles are ever asked about
    return values;
  }

 private:
  struct Entry {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = -1;
    timespec modified{};
    std::map<std::string, std::optional<std::string>> values;
    bool sameFile(const struct stat& st) const {
      return device == st.st_dev && inode == st.st_ino && size == st.st_size &&
             modified.tv_sec == st.st_mtim.tv_sec && modified.tv_nsec == st.st_mtim.tv_nsec;
    }
  };
  static constexpr std::size_t kMaxBundles = 64;
  static constexpr time_t kSettledSeconds = 2;
  std::mutex mutex_;
  std::map<std::string, Entry> files_;
};

PlistStrings::Values plistStrings(const std::string& bundlePath, std::initializer_list<const char*> keys) {
  static PlistStrings strings;
  return strings.get(bundlePath, keys);
}

std::optional<std::string> plistString(const std::string& bundlePath, const char* key) {
  // One key gives exactly one value, so front() exists even when the file does not.
  return std::move(plistStrings(bundlePath, {key}).front());
}

ExtensionProperties propertiesOf(const std::string& bundlePath) {
  // The indexes below follow the order of these keys.
  auto values = plistStrings(bundlePath, {"CFBundleIdentifier", "CFBundleVersion", "CFBundleShortVersionString"});
  ExtensionProperties p;
  p.path = bundlePath;
  // Missing strings become empty, so activate() sees two bundles without version strings as the
  // same version.
  p.bundleIdentifier = values[0].value_or("");
  p.bundleVersion = values[1].value_or("");
  p.bundleShortVersion = values[2].value_or("");
  return p;
}

bool makeFolders(const std::string& path) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // The search starts past the leading slash. "/Library/SystemExtensions" gives "/Library" (pos
    // 8), then the full path once no slash is left and pos becomes npos.
    pos = path.find('/', pos + 1);
    partial = path.substr(0, pos);
    if (partial.empty()) continue;
    // EEXIST is accepted for a plain file too, so the stat at the end checks that the path really
    // is a folder.
    if (::mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string extensionsFolderOf(const std::string& hostBundlePath) { return hostBundlePath + kExtensionsFolder; }

std::vector<std::optional<std::string>> extensionPlistStrings(const std::string& bundlePath,
                                                              std::initializer_list<const char*> keys) {
  return plistStrings(bundlePath, keys);
}

std::optional<std::string> bundledExtension(const std::string& hostBundlePath, const std::string& identifier) {
  const std::string folder = extensionsFolderOf(hostBundlePath);
  for (const auto& name : folderEntries(folder)) {
    if (!name.ends_with(kInstalledSuffix) && !name.ends_with(".app")) continue;
    std::string path = folder + "/" + name;
    if (plistString(path, "CFBundleIdentifier") == identifier) return path;
  }
  return std::nullopt;
}

std::optional<std::string> firstBundledExtensionIdentifier(const std::string& hostBundlePath) {
  const std::string folder = extensionsFolderOf(hostBundlePath);
  for (const auto& name : folderEntries(folder)) {
    if (!name.ends_with(kInstalledSuffix) && !name.ends_with(".app")) continue;
    auto identifier = plistString(folder + "/" + name, "CFBundleIdentifier");
    if (identifier && !identifier->empty()) return identifier;
  }
  return std::nullopt;
}

std::string extensionListingLine(const std::string& identifier, const std::string& shortVersion,
                                 const std::string& version, const std::string& name, bool enabled) {
  return std::string(enabled ? "*\t*\t" : "\t\t") + "-\t" + identifier + " (" + shortVersion + "/" + version +
         ")\t" + name + "\t" + (enabled ? "[activated enabled]" : "[activated disabled]") + "\n";
}

std::string extensionListing(const std::vector<std::string>& lines) {
  std::string text = std::to_string(lines.size()) + " extension(s)\n";
  if (lines.empty()) return text;
  text += "--- com.apple.system_extension.endpoint_security\n";
  text += "enabled\tactive\tteamID\tbundleID (version)\tname\t[state]\n";
  for (const auto& line : lines) text += line;
  return text;
}

namespace {

// extensionExecutable() with the bundle's CFBundleExecutable already read.
std::optional<std::string> executableNamed(const std::string& bundlePath, const std::string& identifier,
                                           const std::optional<std::string>& name) {
  const std::string folder = bundlePath + "/Contents/MacOS/";
  auto isFile = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // A name with a slash is passed over, so the result lies directly in Contents/MacOS.
  if (name && !name->empty() && name->find('/') == std::string::npos && isFile(folder + *name)) {
    return folder + *name;
  }
  if (isFile(folder + identifier)) return folder + identifier;
  auto names = sortedEntries(folder);
  // The last resort is a lone file: a folder holding just "agent" gives that, while "agent" and
  // "helper" together give nothing, as there is no telling which one to start.
  if (names.size() == 1 && isFile(folder + names.front())) return folder + names.front();
  return std::nullopt;
}

}  // namespace

std::optional<std::string> extensionExecutable(const std::string& bundlePath, const std::string& identifier) {
  // For callers that have not read the plist; listing() already has the name and calls
  // executableNamed() directly.
  return executableNamed(bundlePath, identifier, plistString(bundlePath, "CFBundleExecutable"));
}

struct LinuxSystemExtensionManager::Impl {
  explicit Impl(SystemExtensionOptions o) : options(std::move(o)), reader(options.procRoot) {}

  // A check given in the options replaces the test for root entirely.
  bool privileged() const { return options.isPrivileged ? options.isPrivileged() : ::geteuid() == 0; }

  std::optional<std::string> bundled(const std::string& identifier) const {
    return apps::bundledExtension(options.hostBundlePath, identifier);
  }

  std::string installed(const std::string& identifier) const {
    // Only builds the path, whether or not anything is there: "com.example.agent" becomes
    // "com.example.agent.systemextension" in the install directory.
    return options.installDirectory + "/" + identifier + kInstalledSuffix;
  }

  // Processes running `executable`: by their executable link, or by argv[0] when that link cannot
  // be read (another user's process).
  std::vector<pid_t> pidsRunning(const std::string& executable) const {
    std::vector<pid_t> pids;
    for (pid_t pid : reader.pids()) {
      if (auto exe = reader.executable(pid)) {
        if (*exe == executable) pids.push_back(pid);
      } else if (errno == EACCES) {
        auto args = reader.commandLine(pid);
        // Works for extensions started by activate(), because spawnProcess() passes the full path
        // as argv[0].
        if (args && !args->empty() && args->front() == executable) pids.push_back(pid);
      }
    }
    return pids;
  }

  // Whether a process runs `executable`. The process found last time is checked first through its
  // held /proc folder (one read of its executable), so a running extension is confirmed without a
  // scan.
  bool anyRunning(const std::string& executable) const {
    std::shared_ptr<const ProcessFolder> hit;
    {
      std::lock_guard lock(hitsMutex);
      // The pointer is copied under the lock and used after it. Another thread may drop the entry
      // meanwhile, but the folder stays open for as long as this copy lives.
      if (auto found = hits.find(executable); found != hits.end()) hit = found->second;
    }
    // Only a live process has an executable: a zombie's link cannot be read.
    if (hit && reader.executable(*hit) == executable) return true;
    for (pid_t pid : pidsRunning(executable)) {
      // The process may have ended since the scan, so its state and executable are read again
      // through the folder opened here. One that is gone or a zombie is passed over.
      auto folder = std::make_shared<ProcessFolder>(reader.open(pid));
      auto st = reader.stat(*folder);
      if (!st || st->isZombie()) continue;
      const bool byExecutable = reader.executable(*folder) == executable;
      std::lock_guard lock(hitsMutex);
      if (byExecutable) {
        // Clearing everything costs one scan per executable at its next query, nothing more.
        if (hits.size() >= kMaxHits) hits.clear();
        hits[executable] = std::move(folder);
      } else {
        hits.erase(executable);  // known by its arguments only (another user's process)
      }
      return true;
    }
    std::lock_guard lock(hitsMutex);
    // No process is left, so the held folder of the old one is let go.
    hits.erase(executable);
    return false;
  }

  bool running(const std::string& identifier) const {
    // Asks about the installed copy; a process running the bundle inside the host does not count.
    auto exe = extensionExecutable(installed(identifier), identifier);
    return exe && anyRunning(*exe);
  }

  void stop(const std::string& executable) const {
    for (pid_t pid : pidsRunning(executable)) {
      int fd = pidfdOpen(pid);
      if (fd < 0) continue;
      pidfdSendSignal(fd, SIGTERM);
      // A pidfd turns readable when the process ends, so poll() returns early on a prompt exit.
      // With a timeout of 5 the limit is 5000 ms, for each process in turn.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(options.stopTimeoutSeconds * 1000)) <= 0) {
        pidfdSendSignal(fd, SIGKILL);
        ::poll(&p, 1, 1000);
      }
      ::close(fd);
    }
  }

  // Runs on the main loop.
  void activate(const std::shared_ptr<ActivationRequest>& request) {
    const std::string& identifier = request->identifier();
    // Without a delegate a failure passes silently; the caller still has to return after it.
    auto fail = [&](const std::string& error) {
      if (auto* delegate = request->delegate()) delegate->requestDidFail(request, error);
    };
    if (!privileged()) {
      if (auto* delegate = request->delegate()) delegate->requestNeedsUserApproval(request);
      return;
    }
    // Looked up before anything installed is touched, so a host without the bundle leaves the
    // installed copy as it is.
    auto source = bundled(identifier);
    if (!source) {
      fail("The system extension " + identifier + " is not in " + options.hostBundlePath + kExtensionsFolder);
      return;
    }
    const std::string target = installed(identifier);
    auto& files = FileManager::shared();
    bool install = true;
    if (files.fileExists(target)) {
      auto existing = propertiesOf(target);
      auto replacement = propertiesOf(*source);
      // Both strings must agree. 1.2 (34) against 1.2 (35) is a replacement, and so is a lower
      // version: nothing here compares which is newer.
      if (existing.bundleVersion == replacement.bundleVersion &&
          existing.bundleShortVersion == replacement.bundleShortVersion) {
        install = false;  // this version is already activated
      } else {
        auto* delegate = request->delegate();
        // With no delegate to ask, the installed version stays.
        auto action = delegate ? delegate->actionForReplacingExtension(request, existing, replacement)
                               : ReplacementAction::Cancel;
        if (action != ReplacementAction::Replace) {
          fail("The activation of " + identifier + " was canceled: version " + existing.bundleShortVersion + " (" +
               existing.bundleVersion + ") stays installed");
          return;
        }
        // Must come before removeTree(): the executable is found through the Info.plist and files
        // that it deletes.
        if (auto exe = extensionExecutable(target, identifier)) stop(*exe);
        // The old tree goes first, so that no file of the old version is left among the new ones.
        removeTree(target);
      }
    }
    if (install) {
      if (!makeFolders(options.installDirectory)) {
        fail("Cannot create " + options.installDirectory + ": " + std::strerror(errno));
        return;
      }
      if (auto error = files.copyItem(*source, target)) {
        fail("Cannot install " + identifier + ": " + *error);
        return;
      }
    }
    // Resolved in the installed copy, also when nothing was copied, since that is the path
    // processes are compared with.
    auto exe = extensionExecutable(target, identifier);
    if (!exe) {
      fail("The system extension " + identifier + " has no executable in " + target + "/Contents/MacOS");
      return;
    }
    // An extension of the same version that already runs is left alone, and the request still
    // completes.
    if (!anyRunning(*exe)) {
      SpawnOptions spawn;
      spawn.newSession = true;
      spawn.nullStandardStreams = true;
      auto started = spawnProcess(*exe, {}, spawn);
      if (!started.started()) {
        fail("Cannot start " + identifier + ": " + started.errorText);
        return;
      }
      ProcessExit exit;
      exit.pid = started.pid;
      exit.executablePath = *exe;
      // The handler runs later on the reaper thread, so it holds its own copy of the identifier
      // and nothing of the request.
      reapInBackground(started.pid, std::move(exit), [identifier](const ProcessExit& ended) {
        platform::log("[SystemExtension] " + identifier + " ended with status " + std::to_string(ended.waitStatus));
      });
    }
    // Reports that the process was started or already ran; it does not wait for the extension to
    // be ready.
    if (auto* delegate = request->delegate()) delegate->requestDidFinish(request, ActivationResult::Completed);
  }

  // Must stay declared before `reader`, whose initializer reads options.procRoot.
  SystemExtensionOptions options;
  ProcReader reader;

  // Each entry keeps a /proc folder open, so this also bounds the descriptors held.
  static constexpr std::size_t kMaxHits = 16;
  // Mutable because the const queries update the table.
  mutable std::mutex hitsMutex;
  // executable -> the process last found running it, its /proc folder held open
  mutable std::map<std::string, std::shared_ptr<const ProcessFolder>> hits;
};

LinuxSystemExtensionManager::LinuxSystemExtensionManager(SystemExtensionOptions options)
    : impl_(std::make_shared<Impl>(std::move(options))) {}

LinuxSystemExtensionManager::~LinuxSystemExtensionManager() = default;

void LinuxSystemExtensionManager::submitRequest(std::shared_ptr<ActivationRequest> request) {
  if (!request) return;
  // The task shares impl_ and owns the request, so neither depends on the manager or the caller
  // still being there when the main loop gets to it.
  RunLoop::post([impl = impl_, request = std::move(request)] { impl->activate(request); });
}

std::optional<std::string> LinuxSystemExtensionManager::bundledExtension(const std::string& identifier) const {
  return impl_->bundled(identifier);
}

std::string LinuxSystemExtensionManager::installedPath(const std::string& identifier) const {
  return impl_->installed(identifier);
}

bool LinuxSystemExtensionManager::isRunning(const std::string& identifier) { return impl_->running(identifier); }

std::string LinuxSystemExtensionManager::listing() {
  std::vector<std::string> lines;
  const std::string& folder = impl_->options.installDirectory;
  for (const auto& name : folderEntries(folder)) {
    if (!name.ends_with(kInstalledSuffix)) continue;
    const std::string path = folder + "/" + name;
    // Every string the line needs, with one look at the file.
    auto values = plistStrings(path, {"CFBundleIdentifier", "CFBundleVersion", "CFBundleShortVersionString",
                                      "CFBundleExecutable", "CFBundleName"});
    const std::string identifier = values[0].value_or("");
    if (identifier.empty()) continue;
    const std::string version = values[1].value_or("");
    const std::string shortVersion = values[2].value_or("");
    auto exe = executableNamed(path, identifier, values[3]);
    bool runs = exe && impl_->anyRunning(*exe);
    std::string displayName = values[4].value_or(exe ? exe->substr(exe->rfind('/') + 1) : identifier);
    lines.push_back(extensionListingLine(identifier, shortVersion, version, displayName, runs));
  }
  return extensionListing(lines);
}

}  // namespace apps
}  // namespace platform
