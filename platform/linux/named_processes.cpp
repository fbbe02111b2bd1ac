// The named-process search over /proc: one stat read per process and poll, the executable and
// argv[0] only for the few whose cut kernel name could stand for a long name.
#include "platform/named_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "platform/linux/proc_stat.h"
#include "platform/read_file.h"

namespace platform {
namespace {

constexpr std::size_t kCommLength = 15;  // the kernel keeps this many characters of a name

// Longer /proc entries are cut: the fields read here come first.
constexpr std::size_t kMaxEntryBytes = 65536;

// The entry `path` below the open folder `dirFd` into `out`; false when it cannot be read or is empty.
bool readSmall(int dirFd, const std::string& path, std::string& out) {
  auto bytes = readFileAt(dirFd, path, kMaxEntryBytes, Oversize::Truncate);
  if (!bytes) return false;
  out = std::move(*bytes);
  return !out.empty();
}

std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

class LinuxNamedProcesses : public NamedProcesses {
 public:
  explicit LinuxNamedProcesses(std::string root)
      : root_(std::move(root)), rootFd_(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~LinuxNamedProcesses() override {
    if (rootFd_ >= 0) ::close(rootFd_);
  }

  std::optional<std::vector<NamedProcess>> find(const std::vector<std::string>& names) override {
    if (rootFd_ < 0) return std::nullopt;
    std::lock_guard lock(mutex_);
    // The last pid the kernel handed out (it counts threads too): pids above the previous one are
    // the only new processes, so between full readings only those are looked at.
    const auto lastPid = readLastPid();
    const bool readAll = searches_++ % kReadAllEvery == 0 || !lastPid || !lastPid_ || *lastPid < *lastPid_ ||
                         *lastPid - *lastPid_ > kMaxProbes;
    if (readAll) {
      if (!readAllNames()) return std::nullopt;
    } else {
      for (pid_t pid = *lastPid_ + 1; pid <= *lastPid; ++pid) {
        if (auto comm = readComm(pid)) comms_[pid] = Entry{std::move(*comm), false};
      }
    }
    lastPid_ = lastPid;

    const pid_t self = ::getpid();
    std::vector<NamedProcess> found;
    std::vector<pid_t> gone;
    for (const auto& [pid, entry] : comms_) {
      if (pid == self || !commMatches(entry.comm, names)) continue;
      const auto stat = statOf(pid);
      if (!stat) {
        gone.push_back(pid);
        continue;
      }
      if (stat->isKernelThread()) continue;
      // A pid met between full readings may be a thread's; only a thread group's leader counts.
      if (!entry.listed && !isThreadGroupLeader(pid)) continue;
      if (matches(std::to_string(pid), stat->comm, names)) found.push_back({pid, stat->startTime});
    }
    for (pid_t pid : gone) comms_.erase(pid);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return found;
  }

  std::optional<std::int64_t> runTimeSeconds(pid_t pid) override {
    const auto stat = statOf(pid);
    if (!stat) return std::nullopt;
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    const long hz = ::sysconf(_SC_CLK_TCK);
    const double seconds = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 -
                           static_cast<double>(stat->startTime) / static_cast<double>(hz > 0 ? hz : 100);
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
  }

  std::optional<std::uint64_t> startTime(pid_t pid) override {
    const auto stat = statOf(pid);
    if (!stat) return std::nullopt;
    return stat->startTime;
  }

  TerminateResult kill(const NamedProcess& process) override {
    if (process.pid <= 0) return TerminateResult::NotRunning;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    if (pidfd < 0) return errno == ESRCH ? TerminateResult::NotRunning : TerminateResult::Failed;
    // Checked after the pidfd is held: the pid cannot name another process from here on.
    const auto now = startTime(process.pid);
    TerminateResult result = TerminateResult::NotRunning;
    if (now && *now == process.startTime) {
      if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
        result = TerminateResult::Signalled;
      } else {
        result = errno == EPERM ? TerminateResult::NotPermitted
                 : errno == ESRCH ? TerminateResult::NotRunning
                                  : TerminateResult::Failed;
      }
    }
    ::close(pidfd);
    return result;
  }

 private:
  std::optional<ProcStat> statOf(pid_t pid) {
    if (rootFd_ < 0 || pid <= 0) return std::nullopt;
    std::string text;
    if (!readSmall(rootFd_, std::to_string(pid) + "/stat", text)) return std::nullopt;
    auto stat = parseStat(text);
    if (!stat || stat->isZombie()) return std::nullopt;
    return stat;
  }

  // The kernel names of every listed process, read anew; false when the table cannot be read (a
  // readable /proc lists the caller itself).
  bool readAllNames() {
    const int dirFd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return false;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
      ::close(dirFd);
      return false;
    }
    std::unordered_map<pid_t, Entry> names;
    names.reserve(comms_.size() + 16);
    bool any = false;
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (!*entry->d_name || *end || pid <= 0) continue;
      any = true;
      if (auto comm = readComm(static_cast<pid_t>(pid))) names.emplace(static_cast<pid_t>(pid), Entry{std::move(*comm), true});
    }
    ::closedir(dir);
    comms_.swap(names);
    return any;
  }

  std::optional<std::string> readComm(pid_t pid) {
    char path[32];
    char comm[64];
    std::snprintf(path, sizeof path, "%d/comm", static_cast<int>(pid));
    const auto length = readInto(path, comm, sizeof comm);
    if (length <= 0) return std::nullopt;
    std::string_view text(comm, static_cast<std::size_t>(length));
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    return std::string(text);
  }

  // The last field of loadavg; none when it cannot be read.
  std::optional<pid_t> readLastPid() {
    char text[128];
    const auto length = readInto("loadavg", text, sizeof text - 1);
    if (length <= 0) return std::nullopt;
    text[length] = '\0';
    const char* space = std::strrchr(text, ' ');
    if (!space) return std::nullopt;
    char* end = nullptr;
    const long pid = std::strtol(space + 1, &end, 10);
    if (end == space + 1 || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
  }

  bool isThreadGroupLeader(pid_t pid) {
    std::string text;
    if (!readSmall(rootFd_, std::to_string(pid) + "/status", text)) return false;
    const auto at = text.find("\nTgid:");
    if (at == std::string::npos) return false;
    return std::strtol(text.c_str() + at + 6, nullptr, 10) == pid;
  }

  // Reads a small /proc file into `buffer`; its length, or -1.
  ssize_t readInto(const char* path, char* buffer, std::size_t size) {
    const int fd = ::openat(rootFd_, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n;
    do {
      n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n;
  }

  // Whether a kernel name could be one of `names` (a long name's cut form, or containing a short one).
  static bool commMatches(std::string_view comm, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (name.empty()) continue;
      if (name.size() <= kCommLength ? comm.find(name) != std::string_view::npos
                                     : comm == std::string_view(name).substr(0, kCommLength)) {
        return true;
      }
    }
    return false;
  }

  bool matches(const std::string& folder, const std::string& comm, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      if (name.empty()) continue;
      if (name.size() <= kCommLength) {
        if (comm.find(name) != std::string::npos) return true;
        continue;
      }
      if (comm != std::string_view(name).substr(0, kCommLength)) continue;
      std::string text;
      if (readLink(folder + "/exe", text) && fileName(text).find(name) != std::string_view::npos) return true;
      if (readSmall(rootFd_, folder + "/cmdline", text)) {
        const std::string first(text.c_str());
        if (fileName(first).find(name) != std::string_view::npos) return true;
      }
    }
    return false;
  }

  bool readLink(const std::string& path, std::string& out) {
    char buffer[4096];
    const ssize_t n = ::readlinkat(rootFd_, path.c_str(), buffer, sizeof buffer);
    if (n <= 0) return false;
    out.assign(buffer, static_cast<std::size_t>(n));
    return true;
  }

  // A process's kernel name changes only at exec or by prctl: names are read again at every tenth
  // search, so such a change is seen within ten searches, a new pid at once.
  static constexpr unsigned kReadAllEvery = 10;
  // More new pids than this since the last search: reading every name is cheaper than probing.
  static constexpr pid_t kMaxProbes = 2048;

  struct Entry {
    std::string comm;
    bool listed;  // met in the listing (a process), not only probed (possibly a thread)
  };

  std::string root_;
  int rootFd_ = -1;
  std::mutex mutex_;
  std::unordered_map<pid_t, Entry> comms_;  // the kernel names of the pids known to run
  std::optional<pid_t> lastPid_;
  unsigned searches_ = 0;
};

}  // namespace

std::unique_ptr<NamedProcesses> makeNamedProcesses(std::string procRoot) {
  return std::make_unique<LinuxNamedProcesses>(std::move(procRoot));
}

NamedProcesses& NamedProcesses::shared() {
  static LinuxNamedProcesses processes("/proc");
  return processes;
}

}  // namespace platform
