// Hostkeeper: keeps the agent Wardhost running.
#include "platform/settings.h"
#include "platform/user_units.h"
#include "watchdogs/hostkeeper.h"
#include "watchdogs/watchdog_main.h"

int main() {
  const auto readOwnSettings = [](watchdogs::WatchdogServices& services) {
    services.agentUnit = platform::serviceUnitSetting(platform::Settings::shared(), "AgentUnit",
                                                      "starting the agent's executable instead");
    services.systemctlPath = platform::systemctlPath();
  };
  return watchdogs::runWatchdogProgram<hostkeeper::AppDelegate>("Hostkeeper", readOwnSettings);
}
