// The run of an alert program, the same for both: the delegate is told that launch has finished,
// the main loop runs until the delegate ends the application (or SIGTERM/SIGINT arrives), then the
// delegate is told that the application terminates and its windows close.
#pragma once

#include "alerts/alert_services.h"
#include "platform/run_loop.h"

namespace alerts {

template <typename AppDelegate>
int runAlertProgram(AlertServices& services) {
  AppDelegate delegate(services);
  delegate.applicationDidFinishLaunching();
  platform::RunLoop::runUntilQuitSignal();
  delegate.applicationWillTerminate();
  return 0;
}

}  // namespace alerts
