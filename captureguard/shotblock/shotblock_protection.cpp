// Shotblock's protection: the state machine that follows the protected applications and the passes
// it drives.
#include "captureguard/capture_lists.h"
#include "captureguard/capture_log.h"
#include "captureguard/shotblock/shotblock_delegate.h"
#include "platform/log.h"

namespace shotblock {

// Acts only when the protected state changes: the first pass that finds a protected application
// starts protection, later passes do nothing, and the first pass that finds none ends it.
void AppDelegate::checkProtectApp() {
  if (terminated_) return;
  const bool running = suppression.anyProtected(*services_.workspace.recentApplications());
  if (running && !g_isProtectAppRunning) {
    startProtection();
  } else if (!running && g_isProtectAppRunning) {
    endProtection();
  }
}

void AppDelegate::startProtection() {
  CAPTURE_LOG("[Pellux Capture] ProtectApp is Running");
  g_isProtectAppRunning = true;
  if (suppression.nBlockClipBoard) suppression.observeActivation();
  suppression.captureAppKill();
  suppression.disablePscHotKey();
  if (appCapKeyTmr) appCapKeyTmr->invalidate();
  appCapKeyTmr = std::make_unique<captureguard::GuardTimer>(services_.scheduler, kAppCapKeyInterval,
                                                            [this] { captureKeyDisable(); });
}

void AppDelegate::endProtection() {
  CAPTURE_LOG("[Pellux Capture] ProtectApp is Not Running");
  g_isProtectAppRunning = false;
  if (suppression.nBlockClipBoard) suppression.stopObservingActivation();
  // The timer goes before the shortcuts come back; a later tick would disable them again.
  if (appCapKeyTmr) appCapKeyTmr->invalidate();
  appCapKeyTmr.reset();
  suppression.enablePscHotKey();
  if (!nExecuteMode) return;

  // "ShutDownAll": the companion goes first, so that it does not start Shotblock again.
  platform::os_log("[Pellux Capture] ExcuteMode Mode - ShutDownAll");
  for (const auto& app : services_.workspace.runningApplicationsWithBundleIdentifier(kCompanionIdentifier)) {
    services_.workspace.forceTerminate(app);
  }
  terminate(true);
}

void AppDelegate::executeCaptureKill() {
  if (!terminated_ && g_isProtectAppRunning) suppression.captureAppKill();
}

// The launched application is not examined: its launch triggers a full pass without waiting for
// the timer.
void AppDelegate::applicationDidLaunched(const platform::RunningApplication&) {
  if (!terminated_ && g_isProtectAppRunning) suppression.captureAppKill();
}

void AppDelegate::captureKeyDisable() {
  if (!terminated_) suppression.disablePscHotKey();
}

// Needs no look at g_isProtectAppRunning, because the suppressor checks for a protected
// application itself on each pass.
void AppDelegate::checkRemoteApp() {
  if (!terminated_) suppression.checkRemoteApp();
}

}  // namespace shotblock
