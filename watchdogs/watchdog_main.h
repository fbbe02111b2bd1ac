// The object graph of a watchdog program, built in one place: the live platform services, the
// program's settings and process facts, and its application delegate.
#pragma once

#include <csignal>
#include <functional>
#include <string_view>

#include "common/shared_settings.h"
#include "platform/bundle.h"
#include "platform/files.h"
#include "platform/log.h"
#include "platform/process_info.h"
#include "platform/process_launcher.h"
#include "platform/run_loop.h"
#include "platform/settings.h"
#include "platform/workspace.h"
#include "platform/scheduler.h"
#include "watchdogs/watchdog_services.h"

namespace watchdogs {

// `readOwnSettings`, when given, adds the program's own settings to the services.
template <typename AppDelegate>
int runWatchdogProgram(std::string_view programName,
                       const std::function<void(WatchdogServices&)>& readOwnSettings = {}) {
  std::signal(SIGPIPE, SIG_IGN);
  const auto shared = wardhost::SharedSettings::read(platform::Settings::shared());
  platform::initLogging(programName, shared.logging);

  const platform::BundleInfo& bundle = platform::mainBundle();
  WatchdogServices services{
      .workspace = platform::Workspace::shared(shared.workspace()),
      .launcher = platform::ProcessLauncher::shared(),
      .files = platform::FileManager::shared(),
      .scheduler = platform::Scheduler::shared(),
      .arguments = platform::processArguments(),
      .bundlePath = bundle.bundlePath.value_or(bundle.executablePath),
      .plugInsDirectory = platform::Settings::shared().plugInsDirectory(platform::homeDirectory()),
      .applicationsDirectory = shared.applicationsDirectory,
      .osMajorVersion = shared.osMajorVersion,
      // Posted rather than called: a quit asked for before the loop runs (a second instance, or a
      // background check that ends the program at once) must not be lost.
      .terminateApplication = [] { platform::RunLoop::post([] { platform::RunLoop::quit(); }); },
  };
  if (readOwnSettings) readOwnSettings(services);

  {
    AppDelegate delegate(services);
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching();
    platform::RunLoop::runUntilQuitSignal();
    delegate.applicationWillTerminate();
  }
  return 0;
}

}  // namespace watchdogs
