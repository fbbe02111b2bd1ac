// Browguard: the browser capture guard. Started with its policy as an argument, it waits for the
// protected browser (Chrome, or the platform's own browser, Firefox, with "protectBrowser" "s");
// while the browser runs it kills capture tools (at their launch, and every 0.2 s from a thread of
// its own), keeps the screenshot shortcuts disabled, wipes what was copied inside the browser once
// the browser leaves the front and suppresses screen mirroring; when the browser quits it clears the
// clipboard, restores the shortcuts and ends. A second instance ends at once; the stop marker "b"
// ends it too.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captureguard/capture_services.h"
#include "captureguard/guard_timer.h"
#include "captureguard/sidecar_suppression.h"
#include "captureguard/suppression.h"

namespace browguard {

inline constexpr const char* kProgramName = "Browguard";
// The browser protected by default: Google Chrome and Chromium (platform/linux_applications.cpp).
inline constexpr const char* kChrome = "com.google.Chrome";
// The platform's own browser, protected with "protectBrowser" "s": Safari on macOS; on Linux it is
// Firefox, Debian's default browser, whose packages, Flatpak and Snap the alias table maps to this
// identifier (its Flatpak id).
inline constexpr const char* kPlatformBrowser = "org.mozilla.firefox";
// Appended to the built-in capture tools.
inline constexpr const char* kGrab = "com.apple.Grab";
inline constexpr const char* kStopMarker = "/b";
// The capture guard Shotblock, which shares the screenshot shortcuts.
inline constexpr const char* kCaptureGuardIdentifier = "com.kalvori.Shotblock";

// The lines of the shared passes (none).
extern const captureguard::SuppressionLines kSuppressionLines;

// The timers' intervals in seconds.
inline constexpr double kCheckBrowserAppInterval = 0.5;
inline constexpr double kCheckUninstAppInterval = 0.33;
inline constexpr double kAppCapKeyInterval = 0.33;
// The kill loop's pauses: while protecting, and while waiting for the browser.
inline constexpr std::chrono::milliseconds kKillLoopProtecting{200};
inline constexpr std::chrono::milliseconds kKillLoopWaiting{500};

// What Browguard needs beyond the capture guards' shared services.
struct BrowguardServices {
  captureguard::SidecarServices sidecar;
  // Runs work on the main loop, from any thread (the clipboard is the main thread's).
  std::function<void(std::function<void()>)> post;
};

// The system's standard logging call: the system log and standard error. A trailing "\n" of the
// text is its line end.
void nslog(const std::string& text);

class AppDelegate {
 public:
  AppDelegate(captureguard::CaptureServices& services, BrowguardServices& browguardServices);
  // Stops and joins the kill loop and the mirroring worker; a guard that got to protect (or waited
  // for the browser) re-enables the shortcuts, one that ended as a second instance leaves them.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // --- Start-up (browguard_delegate.cpp) ---
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void handleURLEvent(const std::string& url);
  // Reads the policy arguments (the argument list, program path first).
  void getPolicyFromArguments(const std::vector<std::string>& arguments);
  // The browser stop marker (every 0.33 s).
  void checkUninstApp();

  // --- Protection (browguard_protection.cpp) ---
  // The protection state machine (every 0.5 s).
  void checkBrowserApp();
  // Capture tools at their launch, while protecting.
  void applicationDidLaunched(const platform::RunningApplication& application);
  // Terminates running capture tools and clears the clipboard once for each (main thread).
  void captureAppKill();
  // One round of the kill loop's work (the loop pauses after it); from any thread.
  void checkLoopOnce();
  // The shortcuts off again (every 0.33 s while protecting).
  void captureKeyDisable();
  void enablePscHotKey() { suppression.enablePscHotKey(); }
  void disablePscHotKey() { suppression.disablePscHotKey(); }
  // The mirroring loop of the protection period.
  int sidecarKillStart() { return sidecar.sidecarKillStart(); }
  int sidecarKillStop() { return sidecar.sidecarKillStop(); }

  bool terminated() const { return terminated_; }
  const std::string& activeStatus() const { return stActiveStatus; }

  std::atomic<bool> bCheckApp{false};
  std::string stBrowse = kChrome;
  // The capture tools (captureAppList, lower case after start-up), the browser as the one protected
  // application, the clipboard's remembered change count, the passes over them.
  captureguard::Suppressor suppression;
  captureguard::SidecarSuppressor sidecar;
  std::optional<std::vector<std::string>> appArgArray;
  std::string exitFilePath;

  std::unique_ptr<captureguard::GuardTimer> appLunchTmr;
  std::unique_ptr<captureguard::GuardTimer> appUnistTmr;
  std::unique_ptr<captureguard::GuardTimer> appCapKeyTmr;

 private:
  bool isNewerInstance();
  void startProtection();
  void endProtection();
  // One turn of the kill loop: a round while protecting; returns the pause in seconds until the next.
  double killLoopRound();
  void stopKillLoop();
  void terminate(bool enableShortcuts);

  captureguard::CaptureServices& services_;
  BrowguardServices& browguardServices_;
  std::string stActiveStatus = "4";
  std::optional<platform::Workspace::ObserverId> launchObserver_;
  bool guarding_ = false;  // passed the one-instance rule
  bool terminated_ = false;

  std::unique_ptr<platform::ScheduledTimer> killLoop_;  // destroyed (stopped and joined) on the main thread
  // Cleared at destruction (main thread): a clipboard clear the kill loop posted and the main loop
  // had not run by then is dropped.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace browguard
