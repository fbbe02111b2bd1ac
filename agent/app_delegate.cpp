#include "agent/app_delegate.h"

#include "platform/log.h"

namespace wardhost {

namespace {
constexpr double kCheckModuleInterval = 1.0;
}  // namespace

AppDelegate::AppDelegate(TelegraphConfig serviceConfig) : serviceConfig_(std::move(serviceConfig)) {}

void AppDelegate::applicationWillFinishLaunching() { noShowWindow(); }

void AppDelegate::noShowWindow() {
  // No application window exists: the agent is a background process without one.
}

void AppDelegate::applicationDidFinishLaunching() {
  platform::log("[Pellux Server] applicatiopnDidFinishLaunching started");
  platform::print("applicationDidFinishLaunching start");
  platform::log("[Pellux Server] Vigil Mode");

  serverLib_ = std::make_unique<TelegraphObject>(serviceConfig_);
  serverLib_->start();

  // The timer holds the ServerModule itself, so the monitor never outlives its object.
  std::shared_ptr<ServerModule> module = serverLib_->sharedServerModule();
  if (checkModuleTimer_) checkModuleTimer_->invalidate();
  checkModuleTimer_ = std::make_unique<platform::RepeatingTimer>(kCheckModuleInterval, [module] {
    if (module) module->checkModuleState();
  });
}

}  // namespace wardhost
