#include "agent/app_delegate.h"

#include "agent/extension_manager.h"
#include "platform/log.h"
#include "platform/run_loop.h"

namespace wardhost {

namespace {
constexpr double kCheckModuleInterval = 1.0;
// The package's GNOME Shell extension that offers the focused application.
constexpr const char* kFocusExtension = "wardhost-focus@kalvori.com";
}  // namespace

AppDelegate::AppDelegate(const AgentServices& services, TelegraphObject& serverLib)
    : services_(services), serverLib_(serverLib) {}

void AppDelegate::applicationWillFinishLaunching() { noShowWindow(); }

void AppDelegate::noShowWindow() {
  // No application window exists: the agent is a background process without one.
}

void AppDelegate::applicationDidFinishLaunching() {
  platform::log("[Pellux Server] applicatiopnDidFinishLaunching started");
  platform::print("applicationDidFinishLaunching start");
  platform::log("[Pellux Server] Vigil Mode");

  {
    ExtensionManager vigilManager(services_.extensions);
    platform::print("vigilManager: " + vigilManager.description());
    platform::print(std::string("vigilManager.isVigilInstalled: ") + (vigilManager.isVigilInstalled() ? "true" : "false"));
  }

  // Submitted at every launch, whatever the listing said; the request is not kept.
  services_.extensions.submitRequest(
      platform::ActivationRequest::activation(kVigilIdentifier, &activationDelegate_));

  serverLib_.start();
  enableFocusExtension();

  monitor_ = std::make_unique<ModuleMonitor>(services_, serverLib_.serverModule());
  if (checkModuleTimer_) checkModuleTimer_->invalidate();
  checkModuleTimer_ = services_.scheduler.repeatOnMainLoop(kCheckModuleInterval, [this] { checkModuleState(); });
}

// On GNOME the capture guard learns which application is in front, native Wayland ones included,
// from the package's Shell extension; the package installs it for the machine, and each user's agent
// turns it on in that user's own settings (a user who turned it off is left alone).
void AppDelegate::enableFocusExtension() {
  const platform::ExtensionResult result = services_.desktopExtensions.enable(kFocusExtension);
  using Outcome = platform::ExtensionResult::Outcome;
  switch (result.outcome) {
    case Outcome::Enabled:
    case Outcome::LeftDisabled:
      platform::notice("[Pellux Server] focus extension - " + result.detail);
      break;
    case Outcome::AlreadyEnabled:
    case Outcome::NotInstalled:
    case Outcome::Unavailable:
      platform::log("[Pellux Server] focus extension - " + result.detail);
      break;
  }
}

void AppDelegate::checkModuleState() {
  if (monitor_->checkModuleState() == ModuleMonitor::Outcome::EndAgent) {
    // The application ends as if asked to quit: the main loop returns and the agent exits normally.
    checkModuleTimer_->invalidate();
    platform::RunLoop::quit();
  }
}

}  // namespace wardhost
