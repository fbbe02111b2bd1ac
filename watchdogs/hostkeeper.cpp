#include "watchdogs/hostkeeper.h"

#include "platform/log.h"
#include "platform/user_units.h"
#include "watchdogs/instances.h"

namespace hostkeeper {

AppDelegate::AppDelegate(watchdogs::WatchdogServices& services)
    : services_(services),
      stopMarkerPath_(services.plugInsDirectory + "/" + kStopMarker),
      agentExecutablePath_(services.applicationsDirectory + "/" + kAgentExecutable) {}

void AppDelegate::applicationDidFinishLaunching() {
  if (watchdogs::olderInstanceRuns(services_.workspace.runningApplicationsWithBundleIdentifier(kBundleIdentifier))) {
    terminate();
    return;
  }
  // The assignment below creates the new timer before it destroys the old one, so the old one is
  // stopped first.
  if (mainTimer) mainTimer->invalidate();
  mainTimer = services_.scheduler.repeatOnMainLoop(kCheckInterval, [this] { runWebserverModule(); });
}

void AppDelegate::runWebserverModule() {
  if (terminated_) return;
  platform::print("runWatchModule start : ");
  if (services_.files.fileExists(stopMarkerPath_)) {
    terminate();
    return;
  }
  platform::print("osVer - " + std::to_string(services_.osMajorVersion));
  if (services_.osMajorVersion < kLowestMajorVersion) {
    terminate();
    return;
  }
  if (watchdogs::isRunning(services_.workspace.runningApplications(), kAgentBundleIdentifier)) {
    platform::os_log("Watcher - Wardhost is Running", kLogSubsystem, kLogCategory);
    return;
  }
  if (!services_.files.fileExists(agentExecutablePath_)) return;

  platform::os_log("Watcher - Wardhost is not Running", kLogSubsystem, kLogCategory);
  if (services_.agentUnit) {
    startAgentUnit(*services_.agentUnit);
    return;
  }
  const auto result = services_.launcher.launch(agentExecutablePath_, {}, [](const platform::ProcessExit&) {
    // Called once the agent has ended and been reaped, so it no longer runs.
    platform::print("process.isRunning11 : false");
  });
  // Not retried here: the next check starts the agent again while it does not run.
  if (!result.started()) platform::print("error : " + result.errorText);
}

void AppDelegate::startAgentUnit(const std::string& unit) {
  // systemctl returns once the unit has started; until then the next checks leave it alone.
  if (unitStartRunning_->exchange(true)) return;
  const auto arguments = platform::userUnitStartArguments(unit);
  std::string command = services_.systemctlPath;
  for (const auto& argument : arguments) command += " " + argument;
  platform::os_log("Watcher - Wardhost unit start : " + command, kLogSubsystem, kLogCategory);
  const auto result = services_.launcher.launch(
      services_.systemctlPath, arguments, [running = unitStartRunning_, command](const platform::ProcessExit& end) {
        if (end.exitCode() != 0) platform::print("error : " + command + " : " + end.describeEnd());
        running->store(false);
      });
  if (!result.started()) {
    unitStartRunning_->store(false);
    platform::print("error : " + result.errorText);
  }
}

void AppDelegate::terminate() {
  terminated_ = true;
  // Still null when a second instance ends before any timer is scheduled.
  if (mainTimer) mainTimer->invalidate();
  services_.terminateApplication();
}

}  // namespace hostkeeper
