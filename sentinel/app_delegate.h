// Vigil: the process-exit sentinel. It watches who sends SIGTERM or SIGKILL and how the agent
// Wardhost, the overlay Filigro and the capture guard Shotblock end. A forced end of a module stops
// the protected remote-desktop clients and the agent; a forced end of the agent also starts the
// agent again: through the agent's user unit (AgentUnit) in the service manager of the user it ran
// as, or, without that setting, by starting its executable, which the sentinel does only for an
// agent that ran as the sentinel's own user: an agent of another user never comes back as root.
//
// An agent that the stop actions themselves ended (a second agent, another user's) is not a forced
// end in turn: its end is logged and nothing else happens, so two agents never end each other's
// restarts in a loop.
//
// Events are handled one at a time on the event source's thread, in the order they happened, so the
// flags need no lock; the stop actions and the restart run inside the handler and delay the events
// after them.
#pragma once

#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/process_events.h"
#include "sentinel/exit_classifier.h"
#include "sentinel/sentinel_services.h"

namespace vigil {

inline constexpr const char* kBundleIdentifier = "com.kalvori.localwardhost.Vigil";
// The agent's bundle and executable, relative to the applications folder.
inline constexpr const char* kAgentBundle = "Wardhost.app";
inline constexpr const char* kAgentExecutable = "Wardhost.app/Contents/MacOS/Wardhost";

// The protected remote-desktop clients the stop actions end are those the alias table marks as such
// (platform/linux_applications.cpp), by the executables it names for them, so the sentinel keeps no
// list of its own. The VMware Horizon client's are ended first.
inline constexpr const char* kHorizonIdentifier = "com.vmware.horizon";
// The agent's process name (its executable's file name).
inline constexpr const char* kAgentProcessName = "Wardhost";

// The process names the stop actions end, in the order they run after a forced end: the VMware
// Horizon client's executables, the agent, then the other protected clients' executables in the
// table's order (the Citrix Workspace client's).
std::vector<std::string> stopProcessNames();

class AppDelegate {
 public:
  explicit AppDelegate(sentinel::SentinelServices& services);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Creates the event client and subscribes it. On failure writes the error line and returns false:
  // the program then exits with status 1.
  bool start();
  // Stops the events; the handler is not called afterwards.
  void stop();

  // The message handler: one event.
  void handle(const platform::ProcessEvent& event);

  const sentinel::KillFlags& killFlags() const { return flags_; }
  bool didIKilled() const { return didIKilled_; }
  const std::string& agentExecutablePath() const { return agentExecutablePath_; }

 private:
  void onSignal(const platform::ProcessEvent& event);
  void onExit(const platform::ProcessEvent& event);
  void runStopCommands();
  // Starts the agent again after its forced end; false when it was not (a line says why).
  bool restartAgent(std::optional<uid_t> agentUid);
  bool startAgentUnit(const std::string& unit, std::optional<uid_t> agentUid);

  sentinel::SentinelServices& services_;
  const std::string agentExecutablePath_;
  const std::vector<std::string> stopProcessNames_;
  sentinel::KillFlags flags_;
  bool didIKilled_ = false;
  // Agents the stop actions sent SIGTERM whose end has not been seen yet.
  std::set<pid_t> stoppedAgents_;
};

}  // namespace vigil
