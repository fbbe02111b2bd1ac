// Hostkeeper: keeps the agent Wardhost running. Once a second it starts the installed agent when no
// application with the agent's identifier runs (a copy running from elsewhere counts), and it ends
// for good on the stop marker or on a system older than major version 12. Where the deployment runs
// the agent as a user unit (AgentUnit), the agent is started by asking the user's own service
// manager to start that unit, so the unit keeps track of it and no second copy runs beside the
// unit's.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/scheduler.h"
#include "watchdogs/watchdog_services.h"

namespace hostkeeper {

inline constexpr const char* kBundleIdentifier = "com.kalvori.watchModule";
inline constexpr const char* kAgentBundleIdentifier = "com.kalvori.localwardhost";
// The agent's executable, relative to the applications folder.
inline constexpr const char* kAgentExecutable = "Wardhost.app/Contents/MacOS/Wardhost";
// The stop marker, in the plug-ins folder.
inline constexpr const char* kStopMarker = "a";
inline constexpr double kCheckInterval = 1.0;  // seconds
inline constexpr int kLowestMajorVersion = 12;
// Where the unified-log lines go.
inline constexpr const char* kLogSubsystem = "com.Wardhost.Logger";
inline constexpr const char* kLogCategory = "MacPellux";

class AppDelegate {
 public:
  explicit AppDelegate(watchdogs::WatchdogServices& services);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  void applicationWillFinishLaunching() { noShowWindow(); }
  // Ends a second instance at once, without output; otherwise schedules the one-second check.
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}
  // The program is a background process without a window: there is nothing to hide.
  void noShowWindow() {}

  // One check: the stop marker, the system version, then the agent.
  void runWebserverModule();

  bool terminated() const { return terminated_; }
  const std::string& stopMarkerPath() const { return stopMarkerPath_; }
  const std::string& agentExecutablePath() const { return agentExecutablePath_; }

 private:
  void terminate();
  void startAgentUnit(const std::string& unit);

  watchdogs::WatchdogServices& services_;
  const std::string stopMarkerPath_;
  const std::string agentExecutablePath_;
  std::unique_ptr<platform::ScheduledTimer> mainTimer;
  bool terminated_ = false;
  // Whether a systemctl started for the unit still runs (cleared by its end, on another thread): a
  // check starts no second one beside it.
  std::shared_ptr<std::atomic<bool>> unitStartRunning_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace hostkeeper
