// TendrilW: the companion of the watermark overlay Filigro. Restarts Filigro with the arguments
// Filigro gave it; one timer every 0.75 s checks the stop marker, then the module.
#pragma once

#include "watchdogs/companion.h"
#include "watchdogs/companion_variant.h"

namespace tendrilw {

inline constexpr watchdogs::CompanionVariant kVariant{
    .programName = "TendrilW",
    .bundleIdentifier = "com.kalvori.TendrilW",
    .watchedIdentifier = "com.kalvori.Filigro",
    .moduleExecutable = "Filigro.app/Contents/MacOS/Filigro",
    .lines = {.start = nullptr, .secondInstance = nullptr},
    .checkLoop = watchdogs::CheckLoop::OneTimer,
    .moduleCheckInterval = 0.75,
    .markerCheckInterval = 0,
    .requiredIdentifier = nullptr,
    .restartArguments = watchdogs::RestartArguments::AfterProgramPath,
};

// The program's name for the companion core over its table.
class AppDelegate : public watchdogs::CompanionAppDelegate {
 public:
  explicit AppDelegate(watchdogs::WatchdogServices& services) : CompanionAppDelegate(kVariant, services) {}
};

}  // namespace tendrilw
