// AppDelegate: the agent's launch sequence. It starts the local web service and the one-second
// timer that drives the module-state monitor; after that, all work happens in route handlers and
// timer ticks.
#pragma once

#include <memory>

#include "agent/activation_log_delegate.h"
#include "agent/agent_services.h"
#include "agent/module_monitor.h"
#include "agent/telegraph_object.h"
#include "platform/scheduler.h"

namespace wardhost {

class AppDelegate {
 public:
  // `serverLib` (and the ServerModule it serves) outlive this object.
  AppDelegate(const AgentServices& services, TelegraphObject& serverLib);

  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}

  // The agent runs without a window on this platform, so there is nothing to hide.
  void noShowWindow();

  TelegraphObject& serverLib() const { return serverLib_; }

 private:
  // The timer's tick: runs the module-state monitor and ends the agent when it says so.
  void checkModuleState();
  void enableFocusExtension();

  AgentServices services_;
  TelegraphObject& serverLib_;
  ActivationLogDelegate activationDelegate_;
  std::unique_ptr<ModuleMonitor> monitor_;
  std::unique_ptr<platform::ScheduledTimer> checkModuleTimer_;
};

}  // namespace wardhost
