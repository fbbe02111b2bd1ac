/*
 * Judges an end as normal or forced from path substrings, the exit status and the last killer,
 * keeping no state. The caller stores what killFlagsForSender returns and hands it to classifyExit
 * when a process exits.
 */
#include "sentinel/exit_classifier.h"

namespace sentinel {
namespace {

bool contains(const std::string& path, const char* substring) { return path.find(substring) != std::string::npos; }

}  // namespace

KillFlags killFlagsForSender(const std::string& senderPath) {
  // An agent path sets all three flags, so whatever the agent ends counts as normal.
  const bool agent = contains(senderPath, kWardhost);
  return KillFlags{
      .isFiligroKilled = agent || contains(senderPath, kFiligro),
      .isShotblockKilled = agent || contains(senderPath, kShotblock),
      .isWardhostKilled = agent,
  };
}

bool isWatchedPath(const std::string& path) {
  return contains(path, kFiligro) || contains(path, kShotblock) || contains(path, kWardhost);
}

std::optional<ExitOutcome> classifyExit(const std::string& path, int status, const KillFlags& flags) {
  const bool filigro = contains(path, kFiligro);
  const bool shotblock = contains(path, kShotblock);
  const bool wardhost = contains(path, kWardhost);
  if (!filigro && !shotblock && !wardhost) return std::nullopt;
  if (filigro && flags.isFiligroKilled) return ExitOutcome{Module::Filigro, false};
  if (status == 0) {
    return ExitOutcome{filigro ? Module::Filigro : shotblock ? Module::Shotblock : Module::Wardhost, false};
  }
  // The set flag was handled above, so this end is forced.
  if (filigro) return ExitOutcome{Module::Filigro, true};
  // Status 9 with isShotblockKilled false gives forced = true; with the flag set, forced = false.
  if (shotblock) return ExitOutcome{Module::Shotblock, !flags.isShotblockKilled};
  return ExitOutcome{Module::Wardhost, !flags.isWardhostKilled};
}

const char* moduleName(Module module) {
  switch (module) {
    case Module::Filigro: return kFiligro;
    case Module::Shotblock: return kShotblock;
    case Module::Wardhost: return kWardhost;
  }
  return "";
}

}  // namespace sentinel
