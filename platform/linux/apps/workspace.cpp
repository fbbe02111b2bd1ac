#include <dirent.h>
#include <signal.h>
#include "platform/linux/apps/pidfd.h"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include "platform/bundle.h"
#include "platform/linux/apps/application_table.h"
#include "platform/linux/apps/bundle_cache.h"
#include "platform/linux/apps/event_socket_wire.h"
#include "platform/linux/apps/event_source_choice.h"
#include "platform/linux/apps/folder_watch.h"
#include "platform/linux/apps/linux_workspace.h"
#include "platform/linux/apps/proc_connector.h"
#include "platform/linux/apps/proc_reader.h"
#include "platform/linux/apps/sentinel_events.h"
#include "platform/log.h"
#include "platform/run_loop.h"
#include "platform/settings.h"

namespace platform {

bool RunningApplication::isCurrentProcess() const { return pid == ::getpid(); }

const char* describe(TerminateResult result) {
  switch (result) {
    case TerminateResult::Signalled: return "signalled";
    case TerminateResult::NotRunning: return "not running";
    case TerminateResult::NotPermitted: return "not permitted";
    case TerminateResult::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, which reads as a failure.
  return "failed";
}

// Without an event-fed table there is nothing recent to share, so this takes a new snapshot on
// each call and gives the caller its own immutable copy.
std::shared_ptr<const RunningApplications> Workspace::recentApplications() {
  return std::make_shared<const RunningApplications>(runningApplications());
}

RunningApplications Workspace::runningApplicationsWithBundleIdentifier(const std::string& identifier) {
  RunningApplications result;
  // The loop variable is a non-const reference so that matches can be moved out of the temporary
  // list, which lives until the loop ends.
  for (auto& app : runningApplications()) {
    if (app.bundleIdentifier && *app.bundleIdentifier == identifier) result.push_back(std::move(app));
  }
  return result;
}

// Position i of the result answers identifiers[i]. The applications are listed once for the whole
// batch, and the inner loop does not stop at a match, so an identifier given twice is marked in
// both places. An empty identifier stays false.
std::vector<bool> Workspace::areRunning(std::span<const std::string_view> identifiers) {
  std::vector<bool> result(identifiers.size(), false);
  for (const auto& app : runningApplications()) {
    if (!app.bundleIdentifier || app.bundleIdentifier->empty()) continue;
    for (std::size_t i = 0; i < identifiers.size(); ++i) {
      if (*app.bundleIdentifier == identifiers[i]) result[i] = true;
    }
  }
  return result;
}

std::vector<std::optional<std::string>> Workspace::applicationPathsForBundleIdentifiers(
    const std::vector<std::string>& identifiers) {
  std::vector<std::optional<std::string>> paths;
  paths.reserve(identifiers.size());
  for (const auto& identifier : identifiers) paths.push_back(applicationPathForBundleIdentifier(identifier));
  return paths;
}

std::vector<std::string> applicationSearchFolders(const WorkspaceSettings& settings) {
  const std::string home = homeDirectory();
  return {settings.applicationsDirectory, home + "/Applications",
          settings.plugInsDirectory.value_or(home + "/Library/Internet Plug-Ins"), home + "/.Trash"};
}

Workspace& Workspace::shared(const WorkspaceSettings& settings) {
  // Never destroyed: its thread and notifications may be in use until the process ends.
  static auto* workspace = [&settings] {
    apps::WorkspaceOptions options;
    options.applicationFolders = applicationSearchFolders(settings);
    options.aliases = apps::ApplicationAliasTable::standard(settings.applicationAliases);
    return new apps::LinuxWorkspace(std::move(options));
  }();
  return *workspace;
}

Workspace& Workspace::shared() { return shared(WorkspaceSettings{}); }

namespace apps {

namespace {

// stat() follows symbolic links, so a link to a regular file counts. With anyOf 0 the permissions
// are ignored; with 0111 one execute bit for owner, group or others is enough, which does not
// prove that this process may run the file.
bool isFileWithMode(const std::string& path, mode_t anyOf) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (anyOf == 0 || (st.st_mode & anyOf) != 0);
}

// A variable that is set but empty counts as unset, so the fallback applies to both.
std::string environmentOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

}  // namespace

std::optional<uid_t> WorkspaceOptions::currentUserUnlessRoot() {
  const uid_t user = ::geteuid();
  if (user == 0) return std::nullopt;
  return user;
}

std::string WorkspaceOptions::defaultSentinelSocket() { return wire::socketPath(); }

std::vector<std::string> linuxExecutableFolders() {
  return {"/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/usr/libexec"};
}

std::vector<std::string> desktopEntryFolders() {
  const std::string home = homeDirectory();
  std::vector<std::string> folders{environmentOr("XDG_DATA_HOME", home + "/.local/share") + "/applications"};
  const std::string dataDirs = environmentOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  // Splits at colons and keeps absolute entries only. For "/a::b:/c" the starts are 0, 3, 4 and 6:
  // "/a" is kept, the empty entry and the relative "b" are skipped, and "/c" is kept. The next
  // start is 9, past the size of 8, which ends the loop.
  for (std::size_t start = 0; start <= dataDirs.size();) {
    auto end = dataDirs.find(':', start);
    if (end == std::string::npos) end = dataDirs.size();
    if (end > start && dataDirs[start] == '/') folders.push_back(dataDirs.substr(start, end - start) + "/applications");
    start = end + 1;
  }
  for (const auto& flatpak : {home + "/.local/share/flatpak", std::string("/var/lib/flatpak")}) {
    folders.push_back(flatpak + "/exports/share/applications");
  }
  return folders;
}

struct LinuxWorkspace::State : std::enable_shared_from_this<State> {
  explicit State(WorkspaceOptions o)
      : options(std::move(o)),
        reader(options.procRoot,
               ApplicationRules{options.aliases ? *options.aliases : ApplicationAliasTable::standard({}), options.user}) {}

  RunningApplications snapshot() { return table ? table->snapshot() : reader.scanApplications(cache, &memo); }

  // Main thread: hands `app` to every observer still registered when its turn comes.
  void deliver(const RunningApplication& app) {
    // The ids are copied first because a handler may add or remove observers, which would upset a
    // walk over the map itself. An observer added during the delivery does not get this
    // application.
    std::vector<ObserverId> ids;
    for (const auto& [id, handler] : observers) ids.push_back(id);
    for (ObserverId id : ids) {
      auto it = observers.find(id);
      if (it == observers.end()) continue;
      auto handler = it->second;  // a handler may remove itself while it runs
      handler(app);
    }
  }

  // Main thread, without the connector: announce what is new since the previous snapshot.
  void poll() {
    auto current = snapshot();
    // Pid and start time together identify a process. If (120, 5000) was seen before and (120,
    // 9000) is seen now, the pid was reused and the application counts as launched.
    std::set<std::pair<pid_t, std::uint64_t>> seen;
    std::vector<RunningApplication> launched;
    for (const auto& app : current) {
      seen.emplace(app.pid, app.startTime);
      if (!lastSeen.count({app.pid, app.startTime})) launched.push_back(app);
    }
    // The new set is in place before handlers run, so a handler that removes the last observer
    // clears the current set and not one about to be replaced.
    lastSeen.swap(seen);
    for (const auto& app : launched) deliver(app);
  }

  WorkspaceOptions options;
  ProcReader reader;
  BundleIdentifierCache cache;
  ScanMemo memo;
  std::unique_ptr<ApplicationTable> table;
  EventSourceChoice::Kind events = EventSourceChoice::Kind::None;
  std::string connectorError;
  std::string eventSourceLine;

  // Touched on the main thread only, except the flag.
  std::map<ObserverId, LaunchHandler> observers;
  ObserverId nextObserverId = 1;
  // Lets the table's callback skip posting to the main thread when nobody listens, without
  // touching the observers map, which belongs to that thread.
  std::atomic<bool> hasObservers{false};
  std::unique_ptr<RepeatingTimer> pollTimer;
  std::set<std::pair<pid_t, std::uint64_t>> lastSeen;

  // What the default folder lists are made of: cheaper to read on every lookup than the lists.
  // The environment the folders are found from. The applications folder of the settings is not
  // among them: the shared settings never change once read.
  struct FolderInputs {
    std::string home, dataHome, dataDirs;
    bool operator==(const FolderInputs&) const = default;
    // Whether the inputs are still these, read without building them.
    bool current() const {
      auto same = [](const char* name, const std::string& value) {
        const char* now = std::getenv(name);
        return value == (now ? now : "");
      };
      return same("HOME", home) && same("XDG_DATA_HOME", dataHome) && same("XDG_DATA_DIRS", dataDirs);
    }
    static FolderInputs read() {
      auto environment = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value ? value : "");
      };
      return {environment("HOME"), environment("XDG_DATA_HOME"), environment("XDG_DATA_DIRS")};
    }
  };

  // What the registered-application lookup has learnt, kept until a watched folder changes.
  struct Registry {
    // The folders it was learnt from, and what they were made of; a changed environment starts
    // afresh.
    std::optional<FolderInputs> inputs;
    std::vector<std::string> bundleFolders, executableFolders, entryFolders;
    FolderWatch watch;
    bool indexed = false;
    // Filled in one pass by indexBundles(), so a missing identifier means that no bundle has it.
    std::unordered_map<std::string, std::string> bundles;  // identifier -> its first bundle
    // Identifier -> its Linux application; bounded, as identifiers come from web pages.
    std::unordered_map<std::string, std::optional<std::string>> linuxApplications;
    static constexpr std::size_t kMaxLinuxApplications = 1024;
  };
  std::mutex registryMutex;
  Registry registry;
};

LinuxWorkspace::LinuxWorkspace(WorkspaceOptions options) : state_(std::make_shared<State>(std::move(options))) {
  auto& state = *state_;
  using Source = WorkspaceOptions::EventSource;
  if (state.options.eventSource == Source::ProcScan) {
    state.connectorError = "disabled";
    state.eventSourceLine = "[Workspace] process events: none, applications are found by reading /proc (disabled)";
    return;
  }
  EventSourceOpener connector;
  if (state.options.eventSource == Source::Automatic) {
    const int bufferBytes = state.options.connectorReceiveBufferBytes;
    connector = [bufferBytes](std::string& error) -> std::unique_ptr<ProcEventSource> {
      return ProcConnector::open(error, bufferBytes);
    };
  }
  const std::string socket = state.options.sentinelSocket;
  EventSourceOpener sentinel = [socket](std::string& error) -> std::unique_ptr<ProcEventSource> {
    return SentinelEvents::open(socket, error);
  };
  const std::string sentinelName = "Vigil's event socket " + socket;
  auto choice = chooseEventSource(connector, sentinel, sentinelName);
  state.events = choice.kind;
  state.eventSourceLine = choice.line;
  // The connector is the privileged programs' own source and needs no word; the other choices are
  // said once, with why the connector was not taken.
  if (choice.kind != EventSourceChoice::Kind::Connector) platform::log(choice.line);
  state.connectorError = choice.connectorError;
  // Scans without events follow the launch-poll pace, never faster than every 10 ms.
  const auto scanInterval = std::chrono::milliseconds(
      std::max(10L, static_cast<long>(state.options.launchPollIntervalSeconds * 1000)));
  ApplicationTable::Events events{std::move(choice.source), {}, sentinelName, scanInterval};
  // A sentinel that restarts (or starts later) is connected to again.
  if (choice.kind != EventSourceChoice::Kind::Connector) events.reopen = sentinel;
  std::weak_ptr<State> weak = state_;
  State* raw = state_.get();
  state.table = std::make_unique<ApplicationTable>(
      state.reader, state.cache, std::move(events), [weak, raw](const RunningApplication& app) {
        if (!raw->hasObservers.load()) return;
        RunLoop::post([weak, app] {
          if (auto alive = weak.lock()) alive->deliver(app);
        });
      },
      state.options.connectorCoalesceMilliseconds);
}

LinuxWorkspace::~LinuxWorkspace() = default;

bool LinuxWorkspace::usesProcessConnector() const {
  return state_->events == EventSourceChoice::Kind::Connector;
}
bool LinuxWorkspace::usesSentinelEvents() const {
  return state_->table && state_->events != EventSourceChoice::Kind::Connector && state_->table->connected();
}
const std::string& LinuxWorkspace::eventSourceLine() const { return state_->eventSourceLine; }
const std::string& LinuxWorkspace::connectorError() const { return state_->connectorError; }
std::uint64_t LinuxWorkspace::resynchronisations() const {
  return state_->table ? state_->table->resynchronisations() : 0;
}

RunningApplications LinuxWorkspace::runningApplications() { return state_->snapshot(); }

std::shared_ptr<const RunningApplications> LinuxWorkspace::recentApplications() {
  // Without events the table is only as recent as its last scan: a fresh one is read instead.
  if (state_->table && state_->table->connected()) return state_->table->recent();
  return Workspace::recentApplications();
}

std::vector<bool> LinuxWorkspace::areRunning(std::span<const std::string_view> identifiers) {
  // The event-fed table answers in place, without copying itself.
  return state_->table ? state_->table->areRunning(identifiers) : Workspace::areRunning(identifiers);
}

// Kills the process only if it is still the one described: same pid, start time and executable.
// Signalled means that SIGKILL was sent, not that the process has ended.
TerminateResult LinuxWorkspace::forceTerminate(const RunningApplication& application) {
  if (application.pid <= 0) return TerminateResult::NotRunning;
  // The pidfd pins the process: should the pid be reused after the checks below, the signal goes
  // nowhere (ESRCH) instead of to the newcomer.
  int pidfd = pidfdOpen(application.pid);
  if (pidfd < 0) {
    if (errno == ESRCH) return TerminateResult::NotRunning;
    platform::log("[Workspace] forceTerminate " + std::to_string(application.pid) +
                  ": pidfd_open failed: " + std::strerror(errno));
    return TerminateResult::Failed;
  }
  // Every return after the pidfd is open goes through here, so the descriptor is closed once. The
  // result is worked out before the call, hence before close() can change errno.
  auto finish = [pidfd](TerminateResult result) {
    ::close(pidfd);
    return result;
  };
  const auto& reader = state_->reader;
  auto st = reader.stat(application.pid);
  // A zombie has already ended and merely waits for its parent; a different start time means that
  // the pid now belongs to another process.
  if (!st || st->isZombie() || st->startTime != application.startTime) return finish(TerminateResult::NotRunning);
  auto exe = reader.executable(application.pid);
  if (!exe) {
    // Alive with the same start time, but its executable cannot be read: another user's process.
    return finish(errno == EACCES ? TerminateResult::NotPermitted : TerminateResult::NotRunning);
  }
  // An exec keeps both pid and start time, so only the path shows that the process now runs
  // another program.
  if (*exe != application.executablePath) return finish(TerminateResult::NotRunning);
  if (pidfdSendSignal(pidfd, SIGKILL) != 0) {
    if (errno == ESRCH) return finish(TerminateResult::NotRunning);
    if (errno == EPERM) return finish(TerminateResult::NotPermitted);
    platform::log("[Workspace] forceTerminate " + std::to_string(application.pid) + ": " + std::strerror(errno));
    return finish(TerminateResult::Failed);
  }
  return finish(TerminateResult::Signalled);
}

Workspace::ObserverId LinuxWorkspace::addDidLaunchObserver(LaunchHandler handler) {
  auto& state = *state_;
  ObserverId id = state.nextObserverId++;
  state.observers.emplace(id, std::move(handler));
  state.hasObservers = true;
  if (state.table) state.table->setScanWhileDisconnected(true);
  if (!state.table && !state.pollTimer) {
    for (const auto& app : state.snapshot()) state.lastSeen.emplace(app.pid, app.startTime);
    State* raw = state_.get();
    state.pollTimer = std::make_unique<RepeatingTimer>(state.options.launchPollIntervalSeconds, [raw] { raw->poll(); });
  }
  return id;
}

void LinuxWorkspace::removeDidLaunchObserver(ObserverId id) {
  auto& state = *state_;
  state.observers.erase(id);
  if (state.observers.empty()) {
    state.hasObservers = false;
    if (state.table) state.table->setScanWhileDisconnected(false);
    if (state.pollTimer) {
      state.pollTimer->invalidate();
      state.pollTimer.reset();
      state.lastSeen.clear();
    }
  }
}

std::optional<std::string> LinuxWorkspace::applicationPathForBundleIdentifier(const std::string& identifier) {
  const bool eventsQueued = state_->registry.watch.mayHaveChanged();
  std::lock_guard lock(state_->registryMutex);
  refreshRegistryLocked(eventsQueued);
  return registeredPathLocked(identifier);
}

// The whole batch runs under one lock after one refresh, so its answers come from the same folder
// lists.
std::vector<std::optional<std::string>> LinuxWorkspace::applicationPathsForBundleIdentifiers(
    const std::vector<std::string>& identifiers) {
  std::vector<std::optional<std::string>> paths;
  paths.reserve(identifiers.size());
  // The one system call, outside the lock.
  const bool eventsQueued = state_->registry.watch.mayHaveChanged();
  std::lock_guard lock(state_->registryMutex);
  refreshRegistryLocked(eventsQueued);
  for (const auto& identifier : identifiers) paths.push_back(registeredPathLocked(identifier));
  return paths;
}

void LinuxWorkspace::refreshRegistryLocked(bool eventsQueued) {
  auto& registry = state_->registry;
  // Every change completed before the lookup began is among the events queued then: another
  // lookup has read them since (and learnt anew if they mattered), or changed() reads them here.
  if (registry.inputs && registry.inputs->current() && !(eventsQueued && registry.watch.changed())) {
    return;
  }
  auto inputs = State::FolderInputs::read();
  const auto& options = state_->options;
  registry.watch.forget();
  registry.indexed = false;
  registry.bundles.clear();
  registry.linuxApplications.clear();
  registry.bundleFolders = options.applicationFolders.value_or(applicationSearchFolders({}));
  registry.executableFolders = options.executableFolders.value_or(linuxExecutableFolders());
  registry.entryFolders = options.desktopEntryFolders.value_or(desktopEntryFolders());
  registry.inputs = std::move(inputs);
}

// The caller holds registryMutex and has refreshed the registry. Bundles win over Linux
// applications. A failed search is stored as nullopt too, so asking again for an unknown
// identifier costs one map lookup instead of a walk through the folders.
std::optional<std::string> LinuxWorkspace::registeredPathLocked(const std::string& identifier) {
  auto& registry = state_->registry;
  if (!registry.indexed) {
    indexBundles();
    registry.indexed = true;
  }
  if (auto found = registry.bundles.find(identifier); found != registry.bundles.end()) return found->second;
  if (auto found = registry.linuxApplications.find(identifier); found != registry.linuxApplications.end()) {
    return found->second;
  }
  auto path = linuxApplicationPath(identifier);
  // At 1024 entries the whole map is emptied before the next one is added. That loses only cached
  // answers, which can be searched for again.
  if (registry.linuxApplications.size() >= State::Registry::kMaxLinuxApplications) {
    registry.linuxApplications.clear();
  }
  registry.linuxApplications.emplace(identifier, path);
  return path;
}

void LinuxWorkspace::indexBundles() {
  auto& registry = state_->registry;
  for (const auto& folder : registry.bundleFolders) {
    // Watched before it is read: whatever changes after the read is an event.
    registry.watch.watchFolder(folder);
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened is skipped, but the watch on it was requested first.
    if (!dir) continue;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      std::string_view name(entry->d_name);
      if (name.size() > 4 && name.ends_with(".app")) names.emplace_back(name);
    }
    ::closedir(dir);
    // readdir() gives no fixed order; sorting makes the choice between two bundles with the same
    // identifier in one folder repeatable.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
      std::string path = folder + "/" + name;
      // Both names are watched before the bundle is examined, so an Info.plist that appears or
      // changes later can make the index stale, even for an entry skipped below.
      registry.watch.watchName(path, "Contents");
      registry.watch.watchName(path + "/Contents", "Info.plist");
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // The first bundle of an identifier wins.
      if (auto found = state_->cache.identifier(path)) registry.bundles.emplace(std::move(*found), std::move(path));
    }
  }
}

// Tries absolute alias keys, then executables by name, then desktop entries. The caller holds
// registryMutex, since the watches are changed here.
std::optional<std::string> LinuxWorkspace::linuxApplicationPath(const std::string& identifier) {
  // The identifier may come from a web page: it only ever names a file inside the folders below.
  if (identifier.empty() || identifier.find('/') != std::string::npos || identifier.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  auto& registry = state_->registry;
  // Each file is watched as a name in its folder before it is looked at.
  auto isFile = [&](const std::string& folder, const std::string& name, mode_t anyOf) {
    registry.watch.watchName(folder, name);
    return isFileWithMode(folder + "/" + name, anyOf);
  };
  const auto keys = state_->reader.rules().aliases.keysFor(identifier);
  for (const auto& key : keys) {
    if (key.front() != '/') continue;
    const auto slash = key.rfind('/');
    // For "/opt/x/tool" the folder is "/opt/x" and the name "tool". For "/tool" the slash is at 0
    // and the substring would be empty, so "/" is passed instead.
    if (isFile(slash == 0 ? "/" : key.substr(0, slash), key.substr(slash + 1), 0111)) return key;
  }
  // Folders are the outer loop, so an earlier folder beats an earlier key: with keys "a" and "b",
  // "b" in the first folder is chosen over "a" in the second.
  for (const auto& folder : registry.executableFolders) {
    for (const auto& key : keys) {
      if (key.front() != '/' && isFile(folder, key, 0111)) return folder + "/" + key;
    }
  }
  // The identifier itself is tried first as a desktop entry name, before its aliases. What is
  // returned is the path of the .desktop file, not of the program it starts.
  std::vector<std::string> ids{identifier};
  for (const auto& key : keys) {
    if (key.front() != '/') ids.push_back(key);
  }
  for (const auto& folder : registry.entryFolders) {
    for (const auto& id : ids) {
      if (isFile(folder, id + ".desktop", 0)) return folder + "/" + id + ".desktop";
    }
  }
  return std::nullopt;
}

}  // namespace apps
}  // namespace platform
