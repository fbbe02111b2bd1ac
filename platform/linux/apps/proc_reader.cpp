#include "platform/linux/apps/proc_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/bundle.h"
#include "platform/linux/apps/bundle_cache.h"
#include "platform/read_file.h"

namespace platform::apps {
namespace {

constexpr std::size_t kMaxStatBytes = 4096;
constexpr std::size_t kMaxCmdlineBytes = 1 << 20;
constexpr std::size_t kMaxFlatpakInfoBytes = 64 * 1024;
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Accepts text only when all of it is one number that fits T: "", "12a" and "+5" fail. A signed T
// takes "-5", so callers that need a pid check the sign. `out` may be changed even on failure:
// "12a" leaves 12 in it.
template <typename T>
bool parseNumber(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

std::string pidPath(pid_t pid, const char* name) {
  return std::to_string(pid) + "/" + name;
}

// A NUL ends an argument, so the last one adds no empty entry, while empty arguments in between
// are kept: "a\0\0b\0" gives "a", "" and "b". Text without a final NUL, as when cut at the size
// cap, yields its remainder as the last argument.
std::vector<std::string> splitCommandLine(const std::string& text) {
  std::vector<std::string> arguments;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    arguments.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return arguments;
}

// The result points into `path` and must not outlive it.
std::string_view fileName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void sortApplications(RunningApplications& applications) {
  // Start times count in clock ticks, so processes started close together can share one; the pid
  // then keeps the order the same from scan to scan.
  std::sort(applications.begin(), applications.end(), [](const auto& a, const auto& b) {
    return a.startTime != b.startTime ? a.startTime < b.startTime : a.pid < b.pid;
  });
}

// A root that cannot be opened leaves the descriptor at -1; the object still works, but lists no
// pids and its reads give none.
ProcReader::ProcReader(std::string root, ApplicationRules rules) : root_(std::move(root)), rules_(std::move(rules)) {
  rootFd_ = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcReader::~ProcReader() {
  if (rootFd_ >= 0) ::close(rootFd_);
}

std::vector<pid_t> ProcReader::pids() const {
  std::vector<pid_t> result;
  if (rootFd_ < 0) return result;
  // Opened anew instead of duplicated: a duplicate would share its read position with rootFd_, so
  // a second listing would start where the first one stopped. fdopendir takes this descriptor
  // over, and closedir closes it.
  int fd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return result;
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return result;
  }
  while (dirent* entry = ::readdir(dir)) {
    pid_t pid = 0;
    // Drops entries such as "self" or "sys", whose names are not numbers.
    if (parseNumber(std::string_view(entry->d_name), pid) && pid > 0) result.push_back(pid);
  }
  ::closedir(dir);
  std::sort(result.begin(), result.end());
  return result;
}

std::optional<std::string> ProcReader::readSmallFile(pid_t pid, const char* name) const {
  if (rootFd_ < 0) return std::nullopt;
  return readSmallFileAt(rootFd_, pidPath(pid, name));
}

std::optional<std::string> ProcReader::readSmallFileAt(int folderFd, const std::string& name) const {
  if (folderFd < 0) return std::nullopt;
  // Matches both forms of name: "cmdline" in a held folder and "42/cmdline" below the root. The
  // smaller cap covers the stat and cgroup files.
  const std::size_t cap = name.ends_with("cmdline") ? kMaxCmdlineBytes : kMaxStatBytes;
  // Longer entries are cut, not refused: the fields read here come first.
  auto data = readFileAt(folderFd, name, cap, Oversize::Truncate);
  if (!data) return std::nullopt;
  return std::move(*data);
}

ProcessFolder::~ProcessFolder() {
  if (fd_ >= 0) ::close(fd_);
}

ProcessFolder& ProcessFolder::operator=(ProcessFolder&& other) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// On failure the folder holds -1, and reads through it return none.
ProcessFolder ProcReader::open(pid_t pid) const {
  if (rootFd_ < 0 || pid <= 0) return ProcessFolder();
  return ProcessFolder(::openat(rootFd_, std::to_string(pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::optional<ProcStat> ProcReader::stat(const ProcessFolder& folder) const {
  auto text = readSmallFileAt(folder.fd(), "stat");
  if (!text) return std::nullopt;
  return parseStat(*text);
}

std::optional<std::string> ProcReader::executable(const ProcessFolder& folder) const {
  return executableAt(folder.fd(), "exe");
}

std::optional<std::vector<std::string>> ProcReader::commandLine(const ProcessFolder& folder) const {
  auto text = readSmallFileAt(folder.fd(), "cmdline");
  if (!text) return std::nullopt;
  return splitCommandLine(*text);
}

std::optional<ProcStat> ProcReader::stat(pid_t pid) const {
  auto text = readSmallFile(pid, "stat");
  if (!text) return std::nullopt;
  auto st = parseStat(*text);
  // A line that names another pid is refused, so callers can rely on the result describing the
  // process they asked for.
  if (!st || st->pid != pid) return std::nullopt;
  return st;
}

std::optional<std::string> ProcReader::executable(pid_t pid) const {
  if (rootFd_ < 0) return std::nullopt;
  return executableAt(rootFd_, pidPath(pid, "exe"));
}

std::optional<std::string> ProcReader::executableAt(int folderFd, const std::string& name) const {
  if (folderFd < 0) return std::nullopt;
  char buffer[PATH_MAX + 16];
  ssize_t n = ::readlinkat(folderFd, name.c_str(), buffer, sizeof buffer);
  // readlinkat cuts a long target without saying so; a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::nullopt;
  std::string path(buffer, static_cast<std::size_t>(n));
  if (path.empty() || path.front() != '/') return std::nullopt;
  // The kernel marks the link of a replaced or removed executable; the process still runs it.
  if (path.ends_with(kDeletedSuffix) && ::access(path.c_str(), F_OK) != 0) {
    // Reached only when no file exists under the full name, so a program really called "tool
    // (deleted)" keeps its name.
    path.resize(path.size() - kDeletedSuffix.size());
  }
  return path;
}

std::optional<std::vector<std::string>> ProcReader::commandLine(pid_t pid) const {
  auto text = readSmallFile(pid, "cmdline");
  if (!text) return std::nullopt;
  return splitCommandLine(*text);
}

std::optional<std::string> ProcReader::cgroup(pid_t pid) const { return readSmallFile(pid, "cgroup"); }

std::optional<std::string> ProcReader::flatpakInfo(pid_t pid) const {
  if (rootFd_ < 0) return std::nullopt;
  // The file lies in the process's own root, which the process controls: no link is followed at the
  // end, and nothing but a regular file is read (a FIFO would block, a device could be anything).
  const std::string path = pidPath(pid, "root/.flatpak-info");
  // O_NOFOLLOW covers only the last part of the path; the "root" link before it must be followed.
  // O_NONBLOCK keeps the open itself from waiting on a FIFO, as the type is known only afterwards.
  const int fd = ::openat(rootFd_, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> text;
  // Checked on the open descriptor, not by path, so the file tested is the file read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto data = readAll(fd, kMaxFlatpakInfoBytes, Oversize::Truncate)) text = std::move(*data);
  }
  ::close(fd);
  return text;
}

// `folder` is filled whenever the process folder exists, even if the answer is false because of
// its owner. Without a user rule the result only tells that the folder exists.
bool ProcReader::ownedByUser(pid_t pid, struct stat* folder) const {
  struct stat st {};
  if (rootFd_ < 0 || ::fstatat(rootFd_, std::to_string(pid).c_str(), &st, 0) != 0) return false;
  if (folder) *folder = st;
  return !rules_.user || st.st_uid == *rules_.user;
}

std::string ProcReader::mapped(std::string id) const {
  if (const auto* alias = rules_.aliases.forName(id)) return *alias;
  return id;
}

// The first match wins, from Flatpak through the aliases to the unit. `st` is filled only if the
// interpreter step needs it; the caller reads it otherwise.
std::optional<ProcReader::Identity> ProcReader::identify(pid_t pid, const std::string& exe,
                                                         std::optional<ProcStat>& st) const {
  std::optional<UnitApplication> unitApp;
  if (auto text = cgroup(pid)) {
    if (auto unit = unitOfCgroup(*text)) unitApp = applicationOfUnit(*unit);
  }
  if (unitApp && unitApp->launcher == "flatpak") return Identity{mapped(unitApp->id), IdentifierSource::Flatpak};
  if (auto info = flatpakInfo(pid)) {
    if (auto id = flatpakApplicationId(*info)) return Identity{mapped(*id), IdentifierSource::Flatpak};
  }
  const std::string_view name = fileName(exe);
  if (const auto* alias = rules_.aliases.forPath(exe)) return Identity{*alias, IdentifierSource::Alias};
  if (const auto* alias = rules_.aliases.forName(name)) return Identity{*alias, IdentifierSource::Alias};
  // An empty alias table could match nothing, so the stat read is spared.
  if (isInterpreter(name) && !rules_.aliases.empty()) {
    // A script's process runs the interpreter; the kernel names the process after the script.
    if (!st) st = stat(pid);
    if (st && st->comm != name) {
      if (const auto* alias = rules_.aliases.forProcessName(st->comm)) return Identity{*alias, IdentifierSource::Alias};
    }
  }
  // A shell running in an application's unit is not taken for the application. It can still be
  // named by an alias, as those are tried earlier.
  if (unitApp && !isShell(name)) return Identity{mapped(unitApp->id), IdentifierSource::Unit};
  return std::nullopt;
}

std::optional<RunningApplication> ProcReader::application(pid_t pid, BundleIdentifierCache& cache) const {
  // Checked first, so another user's process costs a single call.
  if (rules_.user && !ownedByUser(pid)) return std::nullopt;
  auto exe = executable(pid);
  if (!exe) return std::nullopt;
  return applicationWithExecutable(pid, std::move(*exe), cache);
}

// Does not look at the owner; both callers do that before. A process that ended in the meantime
// has no executable any more, which compares unequal to `exe` and gives none.
std::optional<RunningApplication> ProcReader::applicationWithExecutable(pid_t pid, std::string exe,
                                                                        BundleIdentifierCache& cache) const {
  auto bundle = bundlePathOfExecutable(exe);
  std::optional<ProcStat> st;
  std::optional<Identity> identity;
  if (!bundle) {
    identity = identify(pid, exe, st);
    if (!identity) return std::nullopt;
  }
  if (!st) st = stat(pid);
  if (!st || st->isZombie() || st->isKernelThread()) return std::nullopt;
  // The pid may have been reused between the reads: the executable must still be the same, so
  // that the start time belongs to the process whose executable was read.
  if (executable(pid) != exe) return std::nullopt;
  RunningApplication app;
  app.pid = pid;
  app.startTime = st->startTime;
  app.executablePath = std::move(exe);
  if (bundle) {
    app.bundlePath = std::move(*bundle);
    app.bundleIdentifier = cache.identifier(app.bundlePath);
  } else {
    app.bundleIdentifier = std::move(identity->identifier);
    app.source = identity->source;
  }
  return app;
}

RunningApplications ProcReader::scanApplications(BundleIdentifierCache& cache, ScanMemo* memo) const {
  RunningApplications result;
  if (!memo) {
    for (pid_t pid : pids()) {
      if (auto app = application(pid, cache)) result.push_back(std::move(*app));
    }
    sortApplications(result);
    return result;
  }
  // Held for the whole scan: scans that share a memo run one after another.
  std::lock_guard lock(memo->mutex_);
  const auto now = std::chrono::steady_clock::now();
  // Only pids met in this scan are put here, so the swap at the end forgets the processes that
  // have ended.
  std::unordered_map<pid_t, ScanMemo::Entry> seen;
  for (pid_t pid : pids()) {
    auto exe = executable(pid);
    if (!exe) continue;
    auto known = memo->entries_.find(pid);
    const bool sameExecutable = known != memo->entries_.end() && known->second.executable == *exe;
    if (sameExecutable && known->second.application) {
      // An application: still the same process when its /proc folder is (a reused pid gets a new one).
      struct stat folder {};
      if (::fstatat(rootFd_, std::to_string(pid).c_str(), &folder, 0) == 0 && folder.st_ino == known->second.inode &&
          folder.st_ctim.tv_sec == known->second.ctime.tv_sec && folder.st_ctim.tv_nsec == known->second.ctime.tv_nsec) {
        auto& entry = seen.emplace(pid, std::move(known->second)).first->second;
        // Copied, because the memo keeps its own for the next scan.
        RunningApplication app = *entry.application;
        // A bundle's identifier follows its Info.plist (the cache stats it).
        if (app.source == IdentifierSource::Bundle) app.bundleIdentifier = cache.identifier(app.bundlePath);
        result.push_back(std::move(app));
        continue;
      }
    } else if (sameExecutable && now - known->second.firstSeen > ScanMemo::kSettleTime) {
      // No application, and settled: only an exec (a new executable) changes that.
      seen.emplace(pid, std::move(known->second));
      continue;
    }
    ScanMemo::Entry entry;
    struct stat folder {};
    // Nothing is remembered about another user's process, so the next scan looks again and notices
    // a change of owner.
    if (!ownedByUser(pid, &folder)) continue;
    // Taken before the process is examined: if the pid is reused meanwhile, the next scan finds a
    // different folder and examines it again.
    entry.inode = folder.st_ino;
    entry.ctime = folder.st_ctim;
    entry.executable = *exe;
    // Carried over so the settling time runs from the first sight. A process first seen at 0 s is
    // examined again at 1 s and 2.9 s, and at 3.1 s it is left alone.
    entry.firstSeen = sameExecutable ? known->second.firstSeen : now;
    entry.application = applicationWithExecutable(pid, std::move(*exe), cache);
    if (entry.application) result.push_back(*entry.application);
    // Kept also without an application, which is what lets later scans skip the process.
    seen.emplace(pid, std::move(entry));
  }
  memo->entries_.swap(seen);
  sortApplications(result);
  return result;
}

}  // namespace platform::apps
