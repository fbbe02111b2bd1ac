// TendrilC: the companion of the browser guard Browguard, which stays only while Chrome runs. A
// background thread checks every 0.5 s and restarts Browguard with TendrilC's whole argument list,
// program path first. No program of the system starts TendrilC, and Browguard does not restart it.
#pragma once

#include "watchdogs/companion.h"
#include "watchdogs/companion_variant.h"

namespace tendrilc {

// The browser whose presence TendrilC needs, as the platform identifies applications.
inline constexpr const char* kChromeIdentifier = "com.google.Chrome";

inline constexpr watchdogs::CompanionVariant kVariant{
    .programName = "TendrilC",
    .bundleIdentifier = "com.kalvori.TendrilC",
    .watchedIdentifier = "com.kalvori.Browguard",
    .moduleExecutable = "Browguard.app/Contents/MacOS/Browguard",
    .lines = {.start = nullptr, .secondInstance = "TendrilC Not Only One"},
    .checkLoop = watchdogs::CheckLoop::Thread,
    .moduleCheckInterval = 0.5,
    .markerCheckInterval = 0,
    .requiredIdentifier = kChromeIdentifier,
    .restartArguments = watchdogs::RestartArguments::WholeListWhenAny,
};

// The program's name for the companion core over its table; its check loop is
// applicationLaunchCheck's background thread.
class AppDelegate : public watchdogs::CompanionAppDelegate {
 public:
  explicit AppDelegate(watchdogs::WatchdogServices& services) : CompanionAppDelegate(kVariant, services) {}
};

}  // namespace tendrilc
