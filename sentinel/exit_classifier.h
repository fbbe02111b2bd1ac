// Which watched module an executable path names, and whether an exit was a normal or a forced end.
// Plain logic over the path, the status and the kill flags.
#pragma once

#include <optional>
#include <string>

namespace sentinel {

// The executable-path substrings of the watched modules (case-sensitive).
inline constexpr const char* kFiligro = "Filigro";
inline constexpr const char* kShotblock = "Shotblock";
inline constexpr const char* kWardhost = "Wardhost";

enum class Module { Filigro, Shotblock, Wardhost };

// Who sent the most recent SIGTERM or SIGKILL, as seen from each module.
struct KillFlags {
  bool isFiligroKilled = false;
  bool isShotblockKilled = false;
  bool isWardhostKilled = false;
  bool operator==(const KillFlags&) const = default;
};

// The flags after a SIGTERM or SIGKILL sent by a process with this executable path.
KillFlags killFlagsForSender(const std::string& senderPath);

// Whether the path holds any of the three substrings.
bool isWatchedPath(const std::string& path);

struct ExitOutcome {
  Module module;
  bool forced;
  bool operator==(const ExitOutcome&) const = default;
};

// The first row that applies: the overlay ended by a module or the agent; any clean exit (status
// 0, the module found in the order overlay, capture guard, agent); the overlay otherwise forced;
// the capture guard ended by itself or the agent, else forced; the agent ended by itself, else
// forced. None when the path names no module.
std::optional<ExitOutcome> classifyExit(const std::string& path, int status, const KillFlags& flags);

const char* moduleName(Module module);

}  // namespace sentinel
