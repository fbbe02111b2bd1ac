// Finding processes by name, the way pgrep does, without Linux's 15-character cut of process names.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

class ProcessSearch {
 public:
  static ProcessSearch& shared();
  virtual ~ProcessSearch() = default;

  // Pids of live processes (no zombies, no kernel threads, not the caller) with a name that
  // contains `name` (plain text, case-sensitive), ascending. A process's names are its kernel name
  // (comm, at most 15 characters), the file name of its executable and the file name of its
  // argv[0]; the last two are not cut, so long names are found whole. An empty `name` finds
  // nothing.
  virtual std::vector<pid_t> findByName(const std::string& name) = 0;

  // Whether findByName(name) would find at least one process, telling a failed search apart: none
  // when the process table could not be read at all. The Linux search first re-checks the process it
  // found last time for `name` (one /proc entry), so a process that keeps running is confirmed
  // without walking every process. Safe from any thread.
  virtual std::optional<bool> isRunning(const std::string& name);
};

// pgrep-style output of pids: each in decimal followed by "\n"; empty for none.
std::string formatPidList(const std::vector<pid_t>& pids);

}  // namespace platform
