// The running applications kept up to date from process events (the kernel's process connector,
// or Vigil's event socket), so that a snapshot costs a copy instead of a /proc scan. Built from a
// full scan at start and again whenever the source reports that events were dropped. A source
// that ends (Vigil restarting) is opened again with a bounded backoff; meanwhile snapshots scan
// /proc, and so does the table's thread once a second while launches are wanted.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/linux/apps/proc_event_source.h"
#include "platform/linux/apps/proc_reader.h"
#include "platform/workspace.h"

namespace platform::apps {

class BundleIdentifierCache;

class ApplicationTable {
 public:
  // Called on the table's thread (or a snapshot's caller) for each application that appears after
  // the initial scan, outside the table's lock.
  using LaunchSink = std::function<void(const RunningApplication&)>;

  static constexpr std::chrono::milliseconds kDisconnectedScanInterval{1000};
  // Opens the source again after it ended; none (with the error set) while it cannot.
  using Reopen = std::function<std::unique_ptr<ProcEventSource>(std::string& error)>;
  // How the table gets its events: `source` (may be none when `reopen` is given: the table starts
  // without events and tries to open them), what to call when it ends (none: a source that ends
  // is read no further and the table keeps what it had), and its name for the log.
  struct Events {
    std::unique_ptr<ProcEventSource> source;
    Reopen reopen;
    std::string name;
    // How often the thread scans while it has no events and launches are wanted.
    std::chrono::milliseconds scanInterval = kDisconnectedScanInterval;
  };

  // `coalesceMilliseconds` is the window of a burst's batches (0: kCoalesceMilliseconds).
  ApplicationTable(const ProcReader& reader, BundleIdentifierCache& cache, Events events, LaunchSink sink,
                   int coalesceMilliseconds = 0);
  ~ApplicationTable();
  ApplicationTable(const ApplicationTable&) = delete;
  ApplicationTable& operator=(const ApplicationTable&) = delete;

  // Applies every event queued so far (so a program that finished exec before the call is seen),
  // then copies the table, ordered by start time, then pid.
  RunningApplications snapshot();
  // Workspace::areRunning() over the table, after applying every event queued so far.
  std::vector<bool> areRunning(std::span<const std::string_view> identifiers);

  // The table as its thread last brought it up to date, without applying queued events (they wait
  // at most kCoalesceMilliseconds): no system call, and the same list again while nothing changed.
  std::shared_ptr<const RunningApplications> recent();

  // How often the table was rebuilt from /proc after dropped events (tests and benchmarks).
  std::uint64_t resynchronisations() const { return resyncs_.load(); }
  // Whether events come in now (false while a source that ended is being opened again).
  bool connected() const { return connected_.load(); }
  // Whether the table's thread scans /proc once a second while it has no events, so that the
  // launch sink still hears of launches (the workspace turns it on while it has observers).
  void setScanWhileDisconnected(bool scan) { scanWhileDisconnected_ = scan; }

  // The backoff of attempts to open an ended source again.
  static constexpr std::chrono::milliseconds kFirstReopenDelay{250};
  static constexpr std::chrono::milliseconds kLastReopenDelay{4000};

 private:
  // After a quiet spell of kCoalesceMilliseconds without events, the next events are handled as
  // they come for kImmediateMilliseconds, so that an application started on a calm machine (its
  // fork and exec events) is announced within about a millisecond. Otherwise events wait until
  // kCoalesceMilliseconds after the previous batch, so that a burst (a build, a shell pipeline)
  // costs at most one wake-up per window and a short-lived process within it (exec, then exit in
  // the same batch) no /proc read at all. The window bounds how long an application started on a
  // busy machine waits to be announced: a capture tool must be seen within a few milliseconds.
  // Snapshots apply queued events themselves.
  static constexpr int kImmediateMilliseconds = 5;
  static constexpr int kCoalesceMilliseconds = 10;
  // A desktop launcher starts a program and then moves it into the program's application unit
  // (GNOME Shell and KDE do so over D-Bus, after the exec). A process that was no application at
  // its exec is therefore looked at again this long after it, once per entry, while it runs and
  // executes nothing else.
  static constexpr std::array<std::chrono::milliseconds, 2> kRecheckDelays{std::chrono::milliseconds(250),
                                                                           std::chrono::milliseconds(2500)};
  using Clock = std::chrono::steady_clock;

  void run();
  // One wait of the thread while it has no source: reopen attempts and scans. False on stop.
  bool runDisconnected();
  std::shared_ptr<ProcEventSource> currentSource();
  // The source ended: forget it and read the state from /proc; its lock held.
  void disconnectLocked(std::vector<RunningApplication>& launched);
  void updateLocked(std::vector<RunningApplication>& launched);
  // updateLocked() for a snapshot: the connector is read only when `eventsQueued` (asked before
  // the lock was taken). Events taken from the connector are applied under the same lock, so when
  // none was queued, every event before the call has been applied once the lock is held.
  void refreshLocked(bool eventsQueued, std::vector<RunningApplication>& launched);
  void applyLocked(const ProcEvent& event);
  void resolvePendingLocked(std::vector<RunningApplication>& launched);
  void recheckDueLocked(std::vector<RunningApplication>& launched);
  // Milliseconds until the next recheck is due (0 when one is), or -1 when none waits.
  int millisecondsToNextRecheckLocked() const;
  // `memo` (scans without events) lets processes that have not changed skip their reads.
  void resynchroniseLocked(std::vector<RunningApplication>* launched, ScanMemo* memo = nullptr);
  void announce(const std::vector<RunningApplication>& launched);

  const ProcReader& reader_;
  BundleIdentifierCache& cache_;
  // Replaced under both locks; sourceMutex_ alone guards a copy made outside mutex_.
  std::shared_ptr<ProcEventSource> connector_;
  mutable std::mutex sourceMutex_;
  Reopen reopen_;
  std::string sourceName_;
  std::chrono::milliseconds scanInterval_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> scanWhileDisconnected_{false};
  std::chrono::milliseconds reopenDelay_ = kFirstReopenDelay;
  Clock::time_point nextReopen_{};
  Clock::time_point nextScan_{};
  ScanMemo disconnectedMemo_;
  LaunchSink sink_;
  int coalesceMilliseconds_;
  std::mutex mutex_;
  std::unordered_map<pid_t, RunningApplication> applications_;
  // applications_ ordered as a snapshot, made by recent() and dropped by every change.
  std::shared_ptr<const RunningApplications> ordered_;
  // Processes that executed a program (or forked from an application) since the last batch: read
  // from /proc once the batch is applied, unless they have exited by then.
  std::unordered_set<pid_t> pending_;
  // Processes that were no application when last read and may still become one; each waits in the
  // queue of its next recheck (queues are in due order: each adds a fixed delay).
  std::unordered_set<pid_t> unsettled_;
  std::array<std::deque<std::pair<Clock::time_point, pid_t>>, kRecheckDelays.size()> rechecks_;
  std::atomic<std::uint64_t> resyncs_{0};
  int stopFd_ = -1;
  std::thread thread_;
};

}  // namespace platform::apps
