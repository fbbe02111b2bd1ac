// What a capture guard does while it protects: it force-terminates capture tools, keeps the
// screenshot shortcuts disabled, wipes what was copied inside a protected application once that
// application leaves the front, and force-terminates remote-control applications, starting the
// alert Haltnote to tell the user. Shared by the guards; each passes the lines it logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "captureguard/capture_services.h"

namespace captureguard {

// The remote-app alert; its executable is below the plug-ins folder.
inline constexpr const char* kAlertIdentifier = "com.kalvori.Haltnote";
inline constexpr const char* kAlertExecutable = "/Haltnote.app/Contents/MacOS/Haltnote";

// The diagnostic lines (CAPTURE_LOG) of a guard; null: the guard logs nothing there.
struct SuppressionLines {
  const char* captureAppKill;        // each capture-tool pass
  const char* enableShortcut;        // each enablePscHotKey
  const char* applicationActive;     // each did-activate while watching the clipboard
  const char* applicationDeactive;   // each did-deactivate, followed by the protected list and, for a
                                     // protected application, its identifier and the change count
  const char* terminateRemoteApp;    // per terminated remote-control application
  const char* launchAlert;           // per start of the alert
};

class Suppressor {
 public:
  Suppressor(CaptureServices& services, const SuppressionLines& lines);
  ~Suppressor();
  Suppressor(const Suppressor&) = delete;
  Suppressor& operator=(const Suppressor&) = delete;

  // Every running application whose identifier is in captureAppList: terminated when
  // nBlockScreenCapture, and then, when nBlockClipBoard, the clipboard is cleared (once per such
  // application, terminated or not).
  void captureAppKill();
  // The thread-safe half of captureAppKill(): terminates (when nBlockScreenCapture) every running
  // capture tool and returns how many there were, leaving the clipboard, which only the main thread
  // may touch, to the caller. Safe from any thread while the lists and flags stay unchanged.
  int killCaptureTools();
  // The five screenshot shortcuts off (only when nBlockScreenCapture), or on (always).
  void disablePscHotKey();
  void enablePscHotKey();

  // Observing the did-activate and did-deactivate notifications with the two handlers below.
  void observeActivation();
  void stopObservingActivation();
  bool observingActivation() const { return activateObserver_ || deactivateObserver_; }
  // A protected application came to the front: remember the clipboard's change count.
  void ApplicationActive_WipeBoard(const platform::RunningApplication& application);
  // A protected application left the front: clear the clipboard when it changed since.
  void ApplicationDeActive_WipeBoard(const platform::RunningApplication& application);

  // When a protected application runs: terminates the remote-control applications and, for each,
  // clears the clipboard (nBlockClipBoard) and starts the alert unless it ran at the pass's start.
  void checkRemoteApp();
  // Starts the executable without arguments when the file exists; does not wait.
  void launchProcessByPath(const std::string& path);

  // Whether any of `applications` is protected.
  bool anyProtected(const platform::RunningApplications& applications) const;

  bool nBlockScreenCapture = true;
  bool nBlockClipBoard = true;
  bool alertRunning = false;
  std::int64_t pasteBoardCount = 0;
  std::vector<std::string> captureAppList;
  std::vector<std::string> protectAppList;
  std::vector<std::string> remoteAppList;

 private:
  CaptureServices& services_;
  const SuppressionLines& lines_;
  // killCaptureTools() over `running`.
  int killCaptureTools(const platform::RunningApplications& running);

  std::optional<platform::ActiveApplications::ObserverId> activateObserver_;
  std::optional<platform::ActiveApplications::ObserverId> deactivateObserver_;
};

}  // namespace captureguard
