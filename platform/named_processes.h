// Processes that are not applications, found by name the cheap way (one /proc/PID/stat read per
// process), with their age, and their forced end by pid and start time. For loops that poll often
// for a handful of system processes, where a full process search per name would cost too much.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.h"

namespace platform {

// One process: a pid and the start time that tells it apart from a later process with that pid.
struct NamedProcess {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot
  bool operator==(const NamedProcess&) const = default;
};

class NamedProcesses {
 public:
  static NamedProcesses& shared();
  virtual ~NamedProcesses() = default;

  // The live processes (no zombies, no kernel threads, not the caller) whose kernel name (comm)
  // matches one of `names`, ascending by pid. A name of at most 15 characters matches a kernel name
  // that contains it; a longer one, which the kernel cuts at 15, matches a process whose kernel name
  // is its first 15 characters and whose executable or argv[0] file name contains it whole. None
  // when the process table cannot be read. The Linux search reads every kernel name at every tenth
  // search and in between only those of the pids handed out since the last one (the last field of
  // /proc/loadavg), so a process renamed by exec or prctl under its old pid is found within ten
  // searches, a new one at once. Safe from any thread.
  virtual std::optional<std::vector<NamedProcess>> find(const std::vector<std::string>& names) = 0;

  // Whole seconds that `pid` has run (what ps shows as its elapsed time); none when it has ended or
  // is a zombie. Safe from any thread.
  virtual std::optional<std::int64_t> runTimeSeconds(pid_t pid) = 0;
  // Its start time, as find() gives it; none when it has ended or is a zombie.
  virtual std::optional<std::uint64_t> startTime(pid_t pid) = 0;

  // Sends SIGKILL to `process` when its pid still names the process that started at its start time;
  // never waits. Safe from any thread.
  virtual TerminateResult kill(const NamedProcess& process) = 0;
};

// The Linux implementation over a /proc tree (injectable for tests); kill() signals through a pidfd,
// so the process checked is the process signalled.
std::unique_ptr<NamedProcesses> makeNamedProcesses(std::string procRoot = "/proc");

}  // namespace platform
