// Browguard's own keys of the deployment's settings, read once by its main: the mirroring processes
// it ends and how long one may run first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "captureguard/sidecar_suppression.h"

namespace platform {
class Settings;
}

namespace browguard {

struct BrowguardSettings {
  // "MirroringProcesses": comma-separated process names; unset: kDefaultMirroringProcesses.
  std::vector<std::string> mirroringProcesses;
  // "MirroringMinimumRunTime": seconds, 1-3600; anything else is named in the log and the default used.
  std::int32_t mirroringMinimumRunTime = captureguard::kSidecarMinimumRunTime;

  static BrowguardSettings read(const platform::Settings& settings);
};

}  // namespace browguard
