// Reading processes from a /proc tree. The root is injectable so tests can build a fake tree.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/linux/apps/app_identity.h"
#include "platform/linux/proc_stat.h"
#include "platform/workspace.h"

namespace platform::apps {

class BundleIdentifierCache;

// The stat line of a process, as the named-process search reads it too.
using platform::ProcStat;
using platform::parseStat;

// What makes a process an application besides a bundle: the aliases, and whose processes count.
struct ApplicationRules {
  ApplicationAliasTable aliases;
  // Only processes owned by this user (the owner of /proc/PID: the effective user); all when none.
  std::optional<uid_t> user;
};

// What a scan learnt of each process, so that the next scan reads only its executable link (and,
// for an application, the inode of its /proc folder, which a reused pid does not keep): a process
// is examined once and again after it executes another program. A process that is not an
// application is examined again while it is young, since a launcher may move it into an
// application unit just after it started.
class ScanMemo {
 public:
  static constexpr std::chrono::milliseconds kSettleTime{3000};

 private:
  friend class ProcReader;
  struct Entry {
    ino_t inode = 0;  // of /proc/PID: a reused pid gets a new folder
    struct timespec ctime {};
    std::string executable;
    std::chrono::steady_clock::time_point firstSeen;
    std::optional<RunningApplication> application;
  };
  std::mutex mutex_;
  std::unordered_map<pid_t, Entry> entries_;
};

// The /proc folder of one process, held open. Reads through it fail once that process has ended,
// even after its pid was given to another process, so it names one process without a start time.
class ProcessFolder {
 public:
  ProcessFolder() = default;
  explicit ProcessFolder(int fd) : fd_(fd) {}
  ~ProcessFolder();
  ProcessFolder(ProcessFolder&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  ProcessFolder& operator=(ProcessFolder&& other) noexcept;
  ProcessFolder(const ProcessFolder&) = delete;
  ProcessFolder& operator=(const ProcessFolder&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

class ProcReader {
 public:
  explicit ProcReader(std::string root = "/proc", ApplicationRules rules = {});
  ~ProcReader();
  ProcReader(const ProcReader&) = delete;
  ProcReader& operator=(const ProcReader&) = delete;

  const std::string& root() const { return root_; }
  bool isOpen() const { return rootFd_ >= 0; }

  // The numeric entries of the root, ascending.
  std::vector<pid_t> pids() const;
  std::optional<ProcStat> stat(pid_t pid) const;
  // The target of PID/exe with a " (deleted)" suffix removed; none for kernel threads, zombies,
  // vanished or unreadable entries.
  std::optional<std::string> executable(pid_t pid) const;
  // PID/cmdline split at NUL bytes; none when unreadable, empty for zombies and kernel threads.
  std::optional<std::vector<std::string>> commandLine(pid_t pid) const;
  // The process's folder held open (closed when `pid` is gone or unreadable).
  ProcessFolder open(pid_t pid) const;
  // The same reads through a held folder; none once its process has ended. The stat's pid is not
  // checked against anything.
  std::optional<ProcStat> stat(const ProcessFolder& folder) const;
  std::optional<std::string> executable(const ProcessFolder& folder) const;
  std::optional<std::vector<std::string>> commandLine(const ProcessFolder& folder) const;
  // PID/cgroup; none when unreadable.
  std::optional<std::string> cgroup(pid_t pid) const;
  // PID/root/.flatpak-info when it is a regular file (cut at 64 KiB); none otherwise.
  std::optional<std::string> flatpakInfo(pid_t pid) const;

  // The application that `pid` is, or none (no rule applies, another user's process, zombie,
  // kernel thread, vanished, half-written entry).
  std::optional<RunningApplication> application(pid_t pid, BundleIdentifierCache& cache) const;
  // Every application, ordered by start time, then pid. With a memo, a process seen by an earlier
  // scan of the same memo costs one system call (two for an application).
  RunningApplications scanApplications(BundleIdentifierCache& cache, ScanMemo* memo = nullptr) const;

  const ApplicationRules& rules() const { return rules_; }

 private:
  struct Identity {
    std::string identifier;
    IdentifierSource source;
  };
  std::optional<std::string> readSmallFile(pid_t pid, const char* name) const;
  // `name` of the process folder open as `folderFd`, or of "PID/" below the root with -1.
  std::optional<std::string> readSmallFileAt(int folderFd, const std::string& name) const;
  std::optional<std::string> executableAt(int folderFd, const std::string& name) const;
  bool ownedByUser(pid_t pid, struct stat* folder = nullptr) const;
  std::optional<RunningApplication> applicationWithExecutable(pid_t pid, std::string exe,
                                                              BundleIdentifierCache& cache) const;
  // Rules 2 to 4 for a process that is not a bundle executable; `st` is read when needed.
  std::optional<Identity> identify(pid_t pid, const std::string& exe, std::optional<ProcStat>& st) const;
  std::string mapped(std::string id) const;
  std::string root_;
  int rootFd_ = -1;
  ApplicationRules rules_;
};

void sortApplications(RunningApplications& applications);

}  // namespace platform::apps
