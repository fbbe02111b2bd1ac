// What a watchdog uses of the system. main() fills it with the live platform (watchdog_main.h);
// unit tests fill it with fakes. Every referenced object outlives the watchdog.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/process_launcher.h"
#include "platform/user_units.h"
#include "platform/workspace.h"
#include "platform/scheduler.h"

namespace watchdogs {

struct WatchdogServices {
  platform::Workspace& workspace;
  platform::ProcessLauncher& launcher;
  platform::FileManager& files;
  platform::Scheduler& scheduler;

  std::vector<std::string> arguments;  // the process's argument list, program path first
  std::string bundlePath;              // ".../Tendril.app"; the install directory is its folder
  std::string plugInsDirectory;        // the stop marker's folder (PlugInsDirectory), no trailing slash
  std::string applicationsDirectory;   // where Wardhost.app is installed (ApplicationsDirectory)
  int osMajorVersion = 0;              // the operating-system major version (OSMajorVersion)

  // Ends the own application: the main loop returns once it has handled what is queued before.
  // Safe from any thread, also before the main loop runs.
  std::function<void()> terminateApplication;

  // Hostkeeper's own settings. AgentUnit: the user unit that runs the agent (a checked service unit
  // name); when set, the agent is started through the user's own service manager with systemctl at
  // `systemctlPath` instead of by its executable.
  std::optional<std::string> agentUnit;
  std::string systemctlPath = platform::kSystemctlPath;
};

}  // namespace watchdogs
