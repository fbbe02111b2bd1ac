// What the sentinel uses of the system. main() fills it with the live platform (sentinel_main.h);
// unit tests fill it with fakes. Every referenced object outlives the sentinel.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "platform/process_events.h"
#include "platform/process_launcher.h"
#include "platform/process_search.h"
#include "platform/user_units.h"

namespace sentinel {

struct SentinelServices {
  platform::ProcessEventSource& events;
  platform::ProcessSearch& processSearch;
  platform::ProcessLauncher& launcher;
  // Sends a signal to one process found by the search; false when it has gone.
  std::function<bool(pid_t, int)> signalProcess;
  std::string applicationsDirectory;  // where Wardhost.app is installed (ApplicationsDirectory)
  uid_t uid = 0;                      // the sentinel's own (effective) user id: root when deployed
  // AgentUnit: the user unit that runs the agent (a checked service unit name), started in the
  // agent's user's service manager after a forced end; none: the agent's executable is started,
  // and only for an agent that ran as the sentinel's own user.
  std::optional<std::string> agentUnit;
  std::string systemctlPath = platform::kSystemctlPath;
  // The name the password database gives a user id; none when it has none.
  std::function<std::optional<std::string>(uid_t)> userName;
};

}  // namespace sentinel
