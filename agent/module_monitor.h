// ModuleMonitor: the agent's one-second housekeeping tick, `checkModuleState`. In a fixed order it
// ends the agent on the stop marker or a too old system, puts the agent under the applications
// folder, keeps the watchdog Hostkeeper running, and lets a protected remote-desktop client run only
// while the sentinel Vigil is installed and running, otherwise showing VigilAlert and ending the
// client.
//
// Plain decisions over the injected services; the caller (AppDelegate's timer) ends the agent when
// told to. Its only state between ticks is ServerModule's `isRunWatchModule`.
#pragma once

#include <string>

#include "agent/agent_services.h"
#include "platform/workspace.h"

namespace wardhost {

class ServerModule;

inline constexpr const char* kWatchModuleIdentifier = "com.kalvori.watchModule";
inline constexpr const char* kVigilAlertIdentifier = "com.kalvori.VigilAlert";

// The places the monitor looks at: the plug-ins folder under the home directory and the
// applications folder of the settings.
struct MonitorPaths {
  std::string stopMarker;          // home + "/Library/Internet Plug-Ins/a"
  std::string installedAgent;      // <applications>/Wardhost.app/Contents/MacOS/Wardhost
  std::string agentBundleToCopy;   // home + "/Library/Internet Plug-Ins/Wardhost.app"
  std::string copyDestination;     // <applications>/Wardhost.app
  std::string watchdogExecutable;  // home + "/Library/Internet Plug-Ins/Hostkeeper.app/Contents/MacOS/Hostkeeper"
  std::string alertExecutable;     // home + "/Library/Internet Plug-Ins/VigilAlert.app/Contents/MacOS/VigilAlert"

  static MonitorPaths make(const std::string& plugInsDirectory, const std::string& applicationsDirectory);
};

class ModuleMonitor {
 public:
  enum class Outcome {
    Continue,  // the agent goes on
    EndAgent,  // stop marker or operating system too old: end the agent now, without another tick
  };

  // `module` outlives the monitor; it is the delegate of the activation requests the monitor
  // submits and holds `isRunWatchModule`, `protectAppList` and `vigilManager`.
  ModuleMonitor(const AgentServices& services, ServerModule& module);

  // One tick, on the main thread. Never holds ServerModule's lock across a launch, a copy, a
  // termination or a wait. After EndAgent every further call answers EndAgent and does nothing.
  Outcome checkModuleState();

  const MonitorPaths& paths() const { return paths_; }

 private:
  enum class Variant { NotInstalled, NotRunning };

  void ensureInstallLocation();
  void keepWatchdogRunning();
  void enforceProtectedClient(const platform::RunningApplications& snapshot);
  void showAlert(Variant variant, const platform::RunningApplications& snapshot);
  void terminateProtectedClients(Variant variant);
  // Each application of a fresh list whose identifier is in protectAppList exactly; `line` is
  // written before each termination when not empty.
  void forceTerminateProtectedClients(const std::string& line);
  bool isProtectedLowerCase(const std::string& identifier) const;

  AgentServices services_;
  ServerModule& module_;
  MonitorPaths paths_;
  bool alertStartedThisTick_ = false;
  bool ended_ = false;
};

}  // namespace wardhost
