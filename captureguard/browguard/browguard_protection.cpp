// Browguard's protection: the state machine that follows the browser and the passes it drives.
#include "captureguard/browguard/browguard_delegate.h"
#include "captureguard/capture_lists.h"

namespace browguard {

void AppDelegate::checkBrowserApp() {
  if (terminated_) return;
  bool running = false;
  for (const auto& app : services_.workspace.runningApplications()) {
    if (app.bundleIdentifier && captureguard::lowercased(*app.bundleIdentifier) == captureguard::lowercased(stBrowse)) {
      running = true;
      break;
    }
  }
  if (running && !bCheckApp) {
    startProtection();
  } else if (!running && bCheckApp) {
    endProtection();
  }
}

void AppDelegate::startProtection() {
  bCheckApp = true;
  suppression.observeActivation();
  captureAppKill();
  sidecarKillStart();
  disablePscHotKey();
  if (appCapKeyTmr) appCapKeyTmr->invalidate();
  appCapKeyTmr = std::make_unique<captureguard::GuardTimer>(services_.scheduler, kAppCapKeyInterval,
                                                            [this] { captureKeyDisable(); });
}

void AppDelegate::endProtection() {
  bCheckApp = false;
  suppression.stopObservingActivation();
  services_.pasteboard.clearContents();
  captureAppKill();
  sidecarKillStop();
  enablePscHotKey();
  if (appCapKeyTmr) appCapKeyTmr->invalidate();
  appCapKeyTmr.reset();
  // The shortcuts are enabled already.
  terminate(false);
}

void AppDelegate::captureAppKill() { suppression.captureAppKill(); }

// Which application was launched does not matter: the pass goes over the running ones again.
void AppDelegate::applicationDidLaunched(const platform::RunningApplication&) {
  if (!terminated_ && bCheckApp) captureAppKill();
}

void AppDelegate::captureKeyDisable() {
  if (!terminated_) disablePscHotKey();
}

}  // namespace browguard
