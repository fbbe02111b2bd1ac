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
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace platform {
namespace {

constexpr std::size_t kCommLength = 15;  // the kernel keeps this many characters of a name

struct Stat {
  std::string comm;
  char state = '?';
  unsigned flags = 0;
  std::uint64_t startTime = 0;
};

bool readSmall(int dirFd, const std::string& path, std::string& out) {
  const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  out.clear();
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > 65536) break;
  }
  ::close(fd);
  return !out.empty();
}

// "pid (comm) state ppid ... flags(9) ... starttime(22)"; comm may hold spaces and parentheses.
std::optional<Stat> parseStat(std::string_view text) {
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  Stat stat;
  stat.comm = std::string(text.substr(open + 1, close - open - 1));
  std::string rest(text.substr(close + 1));
  const char* p = rest.c_str();
  // Fields from 3 (state) on.
  for (int field = 3; field <= 22; ++field) {
    while (*p == ' ') ++p;
    if (!*p) return std::nullopt;
    char* end = nullptr;
    if (field == 3) {
      stat.state = *p;
      end = const_cast<char*>(p + 1);
    } else {
      errno = 0;
      const unsigned long long value = std::strtoull(p, &end, 10);
      if (end == p || errno) {
        // Numbers of other fields may be negative; only the two read here must parse.
        if (field == 9 || field == 22) return std::nullopt;
        while (*end && *end != ' ') ++end;
      }
      if (field == 9) stat.flags = static_cast<unsigned>(value);
      if (field == 22) stat.startTime = value;
    }
    p = end;
  }
  return stat;
}

bool isZombie(char state) { return state == 'Z' || state == 'X' || state == 'x'; }
constexpr unsigned kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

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
    const int dirFd = ::openat(rootFd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) return std::nullopt;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
      ::close(dirFd);
      return std::nullopt;
    }
    const pid_t self = ::getpid();
    std::vector<NamedProcess> found;
    bool any = false;
    char path[32];
    char comm[64];
    std::lock_guard lock(mutex_);
    const bool readAll = searches_++ % kReadAllEvery == 0;
    std::unordered_map<pid_t, std::string> seen;
    seen.reserve(comms_.size() + 16);
    while (const dirent* entry = ::readdir(dir)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (!*entry->d_name || *end || pid <= 0) continue;
      any = true;
      if (pid == self) continue;
      // The kernel name alone first (PID/comm is far cheaper for the kernel to produce than
      // PID/stat), and only for pids not seen before, except at every tenth search; the few that
      // match are then read whole.
      auto known = readAll ? comms_.end() : comms_.find(static_cast<pid_t>(pid));
      std::string_view name;
      if (known != comms_.end()) {
        name = seen.emplace(known->first, std::move(known->second)).first->second;
      } else {
        std::snprintf(path, sizeof path, "%ld/comm", pid);
        const auto length = readInto(path, comm, sizeof comm);
        if (length <= 0) continue;
        std::string_view read(comm, static_cast<std::size_t>(length));
        if (!read.empty() && read.back() == '\n') read.remove_suffix(1);
        name = seen.emplace(static_cast<pid_t>(pid), std::string(read)).first->second;
      }
      if (!commMatches(name, names)) continue;
      const auto stat = statOf(static_cast<pid_t>(pid));
      if (!stat || (stat->flags & kKernelThreadFlag)) continue;
      const std::string folder = entry->d_name;
      if (matches(folder, stat->comm, names)) found.push_back({static_cast<pid_t>(pid), stat->startTime});
    }
    ::closedir(dir);
    comms_.swap(seen);
    // A readable /proc lists the caller itself.
    if (!any) return std::nullopt;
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
  std::optional<Stat> statOf(pid_t pid) {
    if (rootFd_ < 0 || pid <= 0) return std::nullopt;
    std::string text;
    if (!readSmall(rootFd_, std::to_string(pid) + "/stat", text)) return std::nullopt;
    auto stat = parseStat(text);
    if (!stat || isZombie(stat->state)) return std::nullopt;
    return stat;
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

  std::string root_;
  int rootFd_ = -1;
  std::mutex mutex_;
  std::unordered_map<pid_t, std::string> comms_;  // the kernel names of the last search's pids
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
