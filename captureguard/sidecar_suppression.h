// Screen-mirroring suppression: while a protected browser is in use, a worker thread kills the
// process that extends or mirrors the screen to another device ("SidecarDisplayAgent" and, on Linux,
// the casting and second-screen programs of the `MirroringProcesses` setting) once it has run seven
// seconds, then waits for its restarted successor and kills that in turn, never the same pid twice
// in a row. The worker is a thread loop of the scheduler (its lookups and kills must not hold up the
// main loop): each round does one step and returns the pause to the next. sidecarKillStart and
// sidecarKillStop run on the main thread; the two flags are the only state they share with the worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/named_processes.h"
#include "platform/scheduler.h"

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
  platform::Scheduler& scheduler;                      // runs the worker
  std::vector<std::string> processNames;               // looked for in this order
  std::function<void(const std::string&)> log;         // the host's log call
  std::int32_t minimumRunTime = kSidecarMinimumRunTime;  // seconds a process runs before its kill
};

class SidecarSuppressor {
 public:
  explicit SidecarSuppressor(SidecarServices services);
  // Ends a running worker at once (no further kill) and joins its thread. Main thread.
  ~SidecarSuppressor();
  SidecarSuppressor(const SidecarSuppressor&) = delete;
  SidecarSuppressor& operator=(const SidecarSuppressor&) = delete;

  // Starts the worker unless one runs (then it only logs); returns 0.
  int sidecarKillStart();
  // Asks the worker to stop, without waiting; returns 0.
  int sidecarKillStop();

  // The first mirroring process's pid, or kNoOutput / kEmptyOutput.
  std::int64_t getSidecarPid();
  // Whole seconds `pid` has run, or kEmptyOutput when it has gone.
  std::int32_t getSidecarRuntime(std::int64_t pid);
  // Kills `pid` when it is still the process getSidecarPid found; returns 0 without waiting.
  int killSidecarPid(std::int64_t pid);

  std::atomic<bool> bRunningSignal{false};
  std::atomic<bool> bStopSignal{false};

 private:
  // Where the worker is: looking for a process, about to kill the one it waited for, or waiting
  // for the successor of the one it killed (checking the stop request, then looking).
  enum class Step { Look, Kill, AwaitSuccessor, LookForSuccessor };
  // One step of the worker (and the steps that follow at once); returns the pause in seconds.
  double workerRound();
  // The worker's end: its last line; returns the pause that ends the loop.
  double finish(bool afterAKill);
  bool stopRequested() const { return bStopSignal.load() || shuttingDown_.load(); }
  void log(const std::string& line) const;

  SidecarServices services_;
  // The worker's own: its step, the process it waits to kill or whose successor it waits for, the
  // process the last lookup found (its start time tells a reused pid apart).
  Step step_ = Step::Look;
  std::int64_t pid_ = 0;
  std::optional<platform::NamedProcess> found_;
  std::atomic<bool> shuttingDown_{false};
  std::unique_ptr<platform::ScheduledTimer> worker_;  // main thread only
};

}  // namespace captureguard
