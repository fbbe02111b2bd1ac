// What the sentinel uses of the system. main() fills it with the live platform (sentinel_main.h);
// unit tests fill it with fakes. Every referenced object outlives the sentinel.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "platform/process_events.h"
#include "platform/process_launcher.h"
#include "platform/process_search.h"

namespace sentinel {

struct SentinelServices {
  platform::ProcessEventSource& events;
  platform::ProcessSearch& processSearch;
  platform::ProcessLauncher& launcher;
  // Sends a signal to one process found by the search; false when it has gone.
  std::function<bool(pid_t, int)> signalProcess;
  std::string applicationsDirectory;  // where Wardhost.app is installed (ApplicationsDirectory)
};

}  // namespace sentinel
