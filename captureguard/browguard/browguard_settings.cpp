#include "captureguard/browguard/browguard_settings.h"

#include "platform/log.h"
#include "platform/settings.h"

namespace browguard {

BrowguardSettings BrowguardSettings::read(const platform::Settings& settings) {
  BrowguardSettings result;
  const auto names = settings.string(captureguard::kMirroringProcessesSetting);
  result.mirroringProcesses = captureguard::parseProcessNames(names.value_or(captureguard::kDefaultMirroringProcesses));
  const char* key = captureguard::kMirroringMinimumRunTimeSetting;
  if (auto seconds = settings.integer(key); seconds && *seconds >= 1 && *seconds <= 3600) {
    result.mirroringMinimumRunTime = static_cast<std::int32_t>(*seconds);
  } else if (settings.has(key)) {
    platform::notice(std::string("[Settings] ") + key + " " + settings.describe(key) +
                     " is not a number of seconds (1-3600); using " + std::to_string(captureguard::kSidecarMinimumRunTime));
  }
  return result;
}

}  // namespace browguard
