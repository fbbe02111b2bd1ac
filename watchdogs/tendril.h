// Tendril: the companion of the capture guard Shotblock. Restarts Shotblock with the arguments
// Shotblock gave it, checking the module every 0.4 s and the stop marker every 0.33 s.
#pragma once

#include "watchdogs/companion.h"
#include "watchdogs/companion_variant.h"

namespace tendril {

inline constexpr watchdogs::CompanionVariant kVariant{
    .programName = "Tendril",
    .bundleIdentifier = "com.kalvori.Tendril",
    .watchedIdentifier = "com.kalvori.Shotblock",
    .moduleExecutable = "Shotblock.app/Contents/MacOS/Shotblock",
    .lines = {.start = "Tendril Start", .secondInstance = "Tendril Not Only One"},
    .checkLoop = watchdogs::CheckLoop::TwoTimers,
    .moduleCheckInterval = 0.4,
    .markerCheckInterval = 0.33,
    .requiredIdentifier = nullptr,
    .restartArguments = watchdogs::RestartArguments::AfterProgramPath,
};

// The program's name for the companion core over its table.
class AppDelegate : public watchdogs::CompanionAppDelegate {
 public:
  explicit AppDelegate(watchdogs::WatchdogServices& services) : CompanionAppDelegate(kVariant, services) {}
};

}  // namespace tendril
