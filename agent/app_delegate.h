// AppDelegate: the agent's launch sequence. It starts the local web service and the one-second
// timer that drives the module-state monitor; after that, all work happens in route handlers and
// timer ticks.
#pragma once

#include <memory>

#include "agent/activation_log_delegate.h"
#include "agent/telegraph_object.h"
#include "platform/run_loop.h"

namespace wardhost {

class AppDelegate {
 public:
  explicit AppDelegate(TelegraphConfig serviceConfig);

  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void applicationWillTerminate() {}

  // The agent runs without a window on this platform, so there is nothing to hide.
  void noShowWindow();

  TelegraphObject* serverLib() const { return serverLib_.get(); }

 private:
  TelegraphConfig serviceConfig_;
  ActivationLogDelegate activationDelegate_;
  std::unique_ptr<TelegraphObject> serverLib_;
  std::unique_ptr<platform::RepeatingTimer> checkModuleTimer_;
};

}  // namespace wardhost
