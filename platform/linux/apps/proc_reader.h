// Reading processes from a /proc tree. The root is injectable so tests can build a fake tree.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/workspace.h"

namespace platform::apps {

class BundleIdentifierCache;

// The fields of /proc/PID/stat that matter here.
struct ProcStat {
  pid_t pid = 0;
  std::string comm;  // may hold spaces and parentheses: it runs from the first '(' to the last ')'
  char state = '?';
  pid_t ppid = 0;
  unsigned flags = 0;
  std::uint64_t startTime = 0;  // field 22, clock ticks after boot

  bool isZombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
  bool isKernelThread() const;
};

// Parses one stat line; none when it is truncated or malformed.
std::optional<ProcStat> parseStat(std::string_view text);

class ProcReader {
 public:
  explicit ProcReader(std::string root = "/proc");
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

  // The application that `pid` is, or none (not a bundle executable, zombie, kernel thread,
  // vanished, half-written entry).
  std::optional<RunningApplication> application(pid_t pid, BundleIdentifierCache& cache) const;
  // Every application, ordered by start time, then pid.
  RunningApplications scanApplications(BundleIdentifierCache& cache) const;

 private:
  std::optional<std::string> readSmallFile(pid_t pid, const char* name) const;
  std::string root_;
  int rootFd_ = -1;
};

void sortApplications(RunningApplications& applications);

}  // namespace platform::apps
