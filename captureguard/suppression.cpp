#include "captureguard/suppression.h"

#include "captureguard/capture_lists.h"
#include "captureguard/capture_log.h"
#include "platform/symbolic_hot_keys.h"

namespace captureguard {

Suppressor::Suppressor(CaptureServices& services, const SuppressionLines& lines)
    : services_(services), lines_(lines) {}

// The observers capture this, so they must be removed before the object goes.
Suppressor::~Suppressor() { stopObservingActivation(); }

void Suppressor::captureAppKill() {
  if (lines_.captureAppKill) CAPTURE_LOG("%s", lines_.captureAppKill);
  // The table as the workspace's event thread keeps it: a tool that has just started was announced
  // (and this pass run) only after the table held it.
  const int found = killCaptureTools(*services_.workspace.recentApplications());
  if (!nBlockClipBoard) return;
  // Matches count even when nBlockScreenCapture is off and nothing was terminated: two listed
  // tools give found = 2 and two clears.
  for (int i = 0; i < found; ++i) services_.pasteboard.clearContents();
}

int Suppressor::killCaptureTools() { return killCaptureTools(services_.workspace.runningApplications()); }

int Suppressor::killCaptureTools(const platform::RunningApplications& running) {
  int found = 0;
  for (const auto& app : running) {
    if (!listContains(captureAppList, app)) continue;
    // The outcome is not examined: a tool that survives is met again by the next pass.
    if (nBlockScreenCapture) services_.workspace.forceTerminate(app);
    ++found;
  }
  return found;
}

void Suppressor::disablePscHotKey() {
  // Only disabling depends on the flag. enablePscHotKey ignores it, so the shortcuts can come back
  // even if the flag was switched off in the meantime.
  if (!nBlockScreenCapture) return;
  services_.hotKeys.setKeysEnabled(platform::kScreenshotHotKeys, false);
}

void Suppressor::enablePscHotKey() {
  if (lines_.enableShortcut) CAPTURE_LOG("%s", lines_.enableShortcut);
  services_.hotKeys.setKeysEnabled(platform::kScreenshotHotKeys, true);
}

void Suppressor::observeActivation() {
  auto& active = services_.activeApplications;
  // Each observer is checked separately, so a repeated call registers nothing twice.
  if (!activateObserver_) {
    activateObserver_ = active.addDidActivateObserver([this](const auto& app) { ApplicationActive_WipeBoard(app); });
  }
  if (!deactivateObserver_) {
    deactivateObserver_ =
        active.addDidDeactivateObserver([this](const auto& app) { ApplicationDeActive_WipeBoard(app); });
  }
}

void Suppressor::stopObservingActivation() {
  auto& active = services_.activeApplications;
  if (activateObserver_) active.removeObserver(*activateObserver_);
  if (deactivateObserver_) active.removeObserver(*deactivateObserver_);
  // Emptying the ids makes a second stop harmless and lets observeActivation register again.
  activateObserver_.reset();
  deactivateObserver_.reset();
}

void Suppressor::ApplicationActive_WipeBoard(const platform::RunningApplication& application) {
  if (lines_.applicationActive) CAPTURE_LOG("%s", lines_.applicationActive);
  // Other applications leave the count alone, so it stays the baseline of the last protected
  // activation.
  if (listContains(protectAppList, application)) pasteBoardCount = services_.pasteboard.changeCount();
}

void Suppressor::ApplicationDeActive_WipeBoard(const platform::RunningApplication& application) {
  if (lines_.applicationDeactive) {
    CAPTURE_LOG("%s", lines_.applicationDeactive);
    CAPTURE_LOG("_protectAppList : %s", describeList(protectAppList).c_str());
  }
  if (!listContains(protectAppList, application)) return;
  const std::int64_t count = services_.pasteboard.changeCount();
  if (lines_.applicationDeactive) {
    CAPTURE_LOG("runApp : %s", lowercased(application.bundleIdentifier.value_or("")).c_str());
    CAPTURE_LOG("[Pellux Capture] changeCount : %lld", static_cast<long long>(count));
  }
  // With 12 stored at activation, a count of 15 here means something was copied meanwhile and the
  // clipboard is cleared; 12 leaves earlier content untouched.
  if (count != pasteBoardCount) services_.pasteboard.clearContents();
}

void Suppressor::checkRemoteApp() {
  const auto recent = services_.workspace.recentApplications();
  const auto& running = *recent;
  if (!anyProtected(running)) return;
  for (const auto& app : running) {
    if (!listContains(remoteAppList, app)) continue;
    services_.workspace.forceTerminate(app);
    if (lines_.terminateRemoteApp) CAPTURE_LOG("%s", lines_.terminateRemoteApp);
    if (nBlockClipBoard) services_.pasteboard.clearContents();
    // Whether the alert ran when the pass began: each application terminated in a pass where it
    // did not starts it once.
    alertRunning = false;
    for (const auto& other : running) {
      if (other.bundleIdentifier == kAlertIdentifier) alertRunning = true;
    }
    if (!alertRunning) {
      launchProcessByPath(services_.plugInsDirectory + kAlertExecutable);
      alertRunning = true;
      if (lines_.launchAlert) CAPTURE_LOG("%s", lines_.launchAlert);
    }
  }
}

void Suppressor::launchProcessByPath(const std::string& path) {
  // A missing executable is skipped silently.
  if (!services_.files.fileExists(path)) return;
  services_.launcher.launch(path, {});
}

// Stops at the first match; an empty application table gives false, which callers take as nothing
// to protect.
bool Suppressor::anyProtected(const platform::RunningApplications& applications) const {
  for (const auto& app : applications) {
    if (listContains(protectAppList, app)) return true;
  }
  return false;
}

}  // namespace captureguard
