// The fields of a /proc/PID/stat line that the process readers use, and the one parser of that
// line: the /proc reader of the applications layer and the named-process search both read it here.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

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

// Parses one stat line; none when it is truncated or malformed. The comm ends at the last ')'; every
// field up to the start time, and one field after it, must follow, so that a line cut short (the
// kernel writing it, or a half-written copy) is never taken for a process.
std::optional<ProcStat> parseStat(std::string_view text);

}  // namespace platform
