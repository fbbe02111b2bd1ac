// Screen-mirroring suppression: while a protected browser is in use, a worker thread kills the
// process that extends or mirrors the screen to another device ("SidecarDisplayAgent" and, on Linux,
// the casting and second-screen programs of the `MirroringProcesses` setting) once it has run seven
// seconds, then waits for its restarted successor and kills that in turn, never the same pid twice
// in a row. sidecarKillStart and sidecarKillStop run on the main thread; the two flags are the only
// state they share with the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_processes.h"

namespace captureguard {

// The mirroring processes looked for when the setting names none, "SidecarDisplayAgent" first:
// GNOME's Miracast and Chromecast sender, MiracleCast's display source, and the programs that turn
// a tablet or another computer into a second screen.
inline constexpr const char* kDefaultMirroringProcesses =
    "SidecarDisplayAgent,gnome-network-displays,miracle-wfdctl,deskreen,weylus,virtscreen";
inline constexpr const char* kMirroringProcessesSetting = "MirroringProcesses";
// The names of a comma-separated setting value, blanks around each removed, empty ones dropped.
std::vector<std::string> parseProcessNames(const std::string& text);

// A mirroring process is killed once it has run this long (seconds), unless the setting says
// otherwise (1 to 3600).
inline constexpr std::int32_t kSidecarMinimumRunTime = 7;
inline constexpr const char* kMirroringMinimumRunTimeSetting = "MirroringMinimumRunTime";
// The pause after a kill and between looks for its restarted successor.
inline constexpr std::chrono::milliseconds kSidecarRestartPoll{1000};
// The pause between looks while none runs.
inline constexpr std::chrono::milliseconds kSidecarIdlePoll{500};

// The lookups' result codes (a pid or a run time otherwise).
inline constexpr std::int64_t kNoOutput = -1;     // the process table could not be read
inline constexpr std::int64_t kEmptyOutput = -2;  // no such process; for a run time: it has gone

struct SidecarServices {
  platform::NamedProcesses& processes;
  std::vector<std::string> processNames;               // looked for in this order
  std::function<void(const std::string&)> log;         // the host's log call
  std::int32_t minimumRunTime = kSidecarMinimumRunTime;  // seconds a process runs before its kill
  // Test hooks. runWorker starts the worker (default: on a thread of its own); pause suspends it
  // (default: the real time, cut short only when the suppressor is destroyed).
  std::function<void(std::function<void()>)> runWorker;
  std::function<void(std::chrono::milliseconds)> pause;
};

class SidecarSuppressor {
 public:
  explicit SidecarSuppressor(SidecarServices services);
  // Ends a running worker at once (no further kill) and joins its thread.
  ~SidecarSuppressor();
  SidecarSuppressor(const SidecarSuppressor&) = delete;
  SidecarSuppressor& operator=(const SidecarSuppressor&) = delete;

  // Starts the worker unless one runs (then it only logs); returns 0.
  int sidecarKillStart();
  // Asks the worker to stop, without waiting; returns 0.
  int sidecarKillStop();
  // The worker loop; returns 0.
  int sidecarKillAction();

  // The first mirroring process's pid, or kNoOutput / kEmptyOutput.
  std::int64_t getSidecarPid();
  // Whole seconds `pid` has run, or kEmptyOutput when it has gone.
  std::int32_t getSidecarRuntime(std::int64_t pid);
  // Kills `pid` when it is still the process getSidecarPid found; returns 0 without waiting.
  int killSidecarPid(std::int64_t pid);

  std::atomic<bool> bRunningSignal{false};
  std::atomic<bool> bStopSignal{false};

 private:
  void pause(std::chrono::milliseconds duration);
  bool stopRequested() const { return bStopSignal.load() || shuttingDown_.load(); }
  void log(const std::string& line) const;

  SidecarServices services_;
  // The worker's own: the process the last lookup found (its start time tells a reused pid apart).
  std::optional<platform::NamedProcess> found_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread worker_;  // main thread only
};

}  // namespace captureguard
