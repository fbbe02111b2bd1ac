#include "agent/app_delegate.h"

#include "agent/extension_manager.h"
#include "platform/log.h"
#include "platform/system_extension.h"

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

  {
    ExtensionManager vigilManager;
    platform::print("vigilManager: " + vigilManager.description());
    platform::print(std::string("vigilManager.isVigilInstalled: ") + (vigilManager.isVigilInstalled() ? "true" : "false"));
  }

  // Submitted at every launch, whatever the listing said; the request is not kept.
  platform::SystemExtensionManager::shared().submitRequest(
      platform::ActivationRequest::activation(kVigilIdentifier, &activationDelegate_));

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
