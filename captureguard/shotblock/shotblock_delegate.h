// Shotblock: the capture guard. Started with its policy as the argument, it keeps one instance
// running, publishes its status under "hookerserver", keeps its companion Tendril running and, while
// a protected application runs, suppresses capture tools, screenshot shortcuts, clipboard copies and
// remote-control applications (captureguard/suppression.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "captureguard/capture_services.h"
#include "captureguard/guard_timer.h"
#include "captureguard/shotblock/authenticator_two.h"
#include "captureguard/suppression.h"

namespace shotblock {

inline constexpr const char* kProgramName = "Shotblock";
inline constexpr const char* kStatusName = "hookerserver";
inline constexpr const char* kCompanionIdentifier = "com.kalvori.Tendril";
inline constexpr const char* kCompanionExecutable = "/Tendril.app/Contents/MacOS/Tendril";

// The timers' intervals in seconds.
inline constexpr double kCheckSubAppInterval = 0.4;
inline constexpr double kCheckProtectAppInterval = 0.5;
inline constexpr double kCheckTerminateAppInterval = 0.33;
inline constexpr double kExecuteCaptureKillInterval = 0.51;
inline constexpr double kCheckRemoteAppInterval = 0.5;
inline constexpr double kAppCapKeyInterval = 0.33;

// How long start-up waits for the instances it ended to be gone (their status name is free only
// then), and how often it looks.
inline constexpr std::chrono::milliseconds kReplacedInstanceWait{3000};
inline constexpr std::chrono::milliseconds kReplacedInstancePoll{10};

extern const captureguard::SuppressionLines kSuppressionLines;

class AppDelegate {
 public:
  explicit AppDelegate(captureguard::CaptureServices& services);
  // Re-enables the screenshot shortcuts (unless this process never became the guard) and stops
  // observing every notification.
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // --- Start-up (shotblock_delegate.cpp) ---
  // Registers the URL-event handler.
  void applicationWillFinishLaunching();
  // One instance, the status connection, flags, lists, policy, observers and timers.
  void applicationDidFinishLaunching();
  void handleURLEvent(const std::string& url);
  // Reads the policy arguments (the argument list, program path first).
  void getPelluxPolicyFromArgument(const std::vector<std::string>& arguments);
  // Companion check (every 0.4 s) and its start.
  void checkSubApp();
  void excuteSubApp();
  // Stop marker (every 0.33 s).
  void checkTerminateApp();

  // --- Protection (shotblock_protection.cpp) ---
  // The protection state machine (every 0.5 s).
  void checkProtectApp();
  // The capture-tool pass (every 0.51 s) and at each launch, while protecting.
  void executeCaptureKill();
  void applicationDidLaunched(const platform::RunningApplication& application);
  // The shortcuts off again (every 0.33 s while protecting).
  void captureKeyDisable();
  // The remote-application pass (every 0.5 s when nBlockRemoteApp).
  void checkRemoteApp();

  // Whether the process has ended itself (no timer runs afterwards).
  bool terminated() const { return terminated_; }
  // The status text the connection publishes.
  const std::string& activeStatus() const { return stActiveStatus; }

  bool g_isProtectAppRunning = false;
  bool nExecuteMode = false;
  bool nBlockRemoteApp = true;
  // The suppression state: nBlockScreenCapture, nBlockClipBoard, alertRunning, pasteBoardCount and
  // the three lists.
  captureguard::Suppressor suppression;
  std::optional<std::vector<std::string>> appArgArray;
  std::string exitFilePath;
  std::string subAppPath;

  std::unique_ptr<captureguard::GuardTimer> checkSubAppTmr;
  std::unique_ptr<captureguard::GuardTimer> checkProtectAppTmr;
  std::unique_ptr<captureguard::GuardTimer> checkTerminateAppTmr;
  std::unique_ptr<captureguard::GuardTimer> executeCaptureKillTmr;
  std::unique_ptr<captureguard::GuardTimer> checkRemoteAppTmr;
  std::unique_ptr<captureguard::GuardTimer> appCapKeyTmr;

 private:
  void setActiveStatus(const std::string& status);
  // Ends the own instances other than this process and waits until they are gone; whether it
  // ended any.
  bool replaceOtherInstances();
  void startProtection();
  void endProtection();
  void stopObservingWorkspace();
  // Ends the process; the shortcuts are enabled first unless `enableShortcuts` is false.
  void terminate(bool enableShortcuts);

  captureguard::CaptureServices& services_;
  std::string stActiveStatus;
  AuthenticatorTwo stAuthor;
  std::unique_ptr<platform::LocalConnection> stConn;
  std::optional<platform::Workspace::ObserverId> launchObserver_;
  bool guarding_ = false;  // registered as the one instance
  bool terminated_ = false;
};

}  // namespace shotblock
